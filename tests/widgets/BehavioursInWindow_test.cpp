// Values that move by themselves, through the real window: "自动变化…" in a
// row's menu and its dialog, for one row and for 100 selected rows, the
// moving value in the list on the device's clock moved by hand, a master's
// write in the middle of a ramp, the pause box and the control channel's
// pause in it, and a refused field that keeps the dialog open.
#include "app/BehaviourDialog.h"
#include "app/SlaveEngine.h"
#include "app/Unit1.h"
#include "app/UnsavedDevices.h"
#include "framework/Controls.h"
#include "slave/Behaviours.h"
#include "support/FrameHelpers.h"
#include "support/ListRefresh.h"
#include "support/ManualClock.h"
#include "support/RowMenu.h"
#include "support/WhenModal.h"
#include "support/WindowFixture.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFile>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include <map>

namespace {

using Fields = std::map<QString, QString>;

class BehavioursInWindow : public WindowFixture {
protected:
    void SetUp() override
    {
        WindowFixture::SetUp();
        StartOffline();
        // The behaviours of the device shown run on a clock moved by hand.
        Form->Device().UseClock(Clock);
    }

    void ImportHolding(int rows)
    {
        QByteArray csv = "address,value\n";
        for (int address = 0; address < rows; ++address)
            csv += QByteArray::number(address) + ",0\n";
        WindowFixture::ImportHolding(csv);
    }

    // Fills the dialog's kind and fields and clicks OK.
    static void Fill(QWidget* dialog, const QString& kind, const Fields& fields)
    {
        auto* kinds = dialog->findChild<QComboBox*>(QString::fromLatin1(TBehaviourDialog::ComboKind));
        ASSERT_NE(kinds, nullptr);
        kinds->setCurrentIndex(kinds->findText(kind));
        for (const auto& [key, text] : fields) {
            auto* edit = dialog->findChild<QLineEdit*>(key);
            ASSERT_NE(edit, nullptr) << key.toStdString();
            EXPECT_TRUE(edit->isVisibleTo(dialog)) << key.toStdString();
            edit->setText(text);
        }
        dialog->findChild<QDialogButtonBox*>(QString::fromLatin1(TBehaviourDialog::ButtonBox))
            ->button(QDialogButtonBox::Ok)
            ->click();
    }

    // "自动变化…" on the row, and the dialog filled.
    void GiveBehaviour(TValueListEditor* list, int position, const QString& kind, const Fields& fields)
    {
        PickFromMenus({QString::fromUtf8(TForm1::BehaviourItem)});
        WhenModal(TBehaviourDialog::DialogName, [kind, fields](QWidget* dialog) { Fill(dialog, kind, fields); });
        RightClickRow(list, position);
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr) << "the dialog closed";
    }

    void FromMaster(const char* hex)
    {
        const QByteArray frame = WithCrc(hex);
        Form->Bus.ProcessRequest(Raw(frame), uint32_t(frame.size()));
    }
    QString Shown(int position)
    {
        EXPECT_TRUE(ListsShown(Form->Bus));
        return Form->List3->Cells(TKeyValueRows::ValueColumn, position);
    }

    // "保存设备" into path, its write waited for; no error may come of it.
    void SaveTo(const QString& path)
    {
        SaveDeviceTo(path);
        ASSERT_TRUE(Errors.isEmpty()) << Errors.join(u'\n').toStdString();
    }

    ManualClock Clock;
};

// A ramp from 0 to 100 over a second, a step every 100 ms: the list shows it
// rise; a master's write of 70 shows, and the ramp goes on from there.
TEST_F(BehavioursInWindow, ARampGivenOnTheRowMovesInTheListAndGoesOnFromAMastersWrite)
{
    ImportHolding(3);
    GiveBehaviour(Form->List3, 2, QStringLiteral("斜坡"),
                  {{"everyMs", "100"}, {"min", "0"}, {"max", "100"}, {"periodMs", "1000"}});
    ASSERT_TRUE(Errors.isEmpty()) << Errors.join(u'\n').toStdString();
    Clock.AdvanceMs(300);
    EXPECT_EQ(Shown(2), QStringLiteral("30"));
    EXPECT_EQ(Shown(1), QStringLiteral("0")) << "the other rows hold their values";
    EXPECT_TRUE(Form->List3->RowNote(2).contains(QStringLiteral("斜坡"))) << "the row is marked";
    EXPECT_TRUE(Form->List3->RowNote(1).isEmpty());

    FromMaster("01 06 00 01 00 46");  // 1 := 70
    EXPECT_EQ(Shown(2), QStringLiteral("70"));
    Clock.AdvanceMs(100);
    EXPECT_EQ(Shown(2), QStringLiteral("80"));

    // "无" takes it off: the value stays where it stood.
    GiveBehaviour(Form->List3, 2, QStringLiteral("无"), {});
    Clock.AdvanceMs(500);
    EXPECT_EQ(Shown(2), QStringLiteral("80"));
    EXPECT_TRUE(Form->List3->RowNote(2).isEmpty());
}

// 100 rows selected together take one random each with one dialog; the row
// clicked outside a selection takes it alone.
TEST_F(BehavioursInWindow, HundredSelectedRowsTakeARandomAtOnce)
{
    ImportHolding(120);
    TValueListEditor* list = Form->List3;
    list->selectionModel()->select(
        QItemSelection(list->model()->index(0, 0), list->model()->index(99, TKeyValueRows::ValueColumn)),
        QItemSelectionModel::ClearAndSelect);
    QString rowsLabel;
    PickFromMenus({QString::fromUtf8(TForm1::BehaviourItem)});
    WhenModal(TBehaviourDialog::DialogName, [&rowsLabel](QWidget* dialog) {
        if (auto* label = dialog->findChild<QLabel*>(QStringLiteral("LabelRows")))
            rowsLabel = label->text();
        Fill(dialog, QStringLiteral("随机"), {{"everyMs", "10"}, {"min", "1000"}, {"max", "2000"}, {"seed", "5"}});
    });
    RightClickRow(list, 50, TKeyValueRows::ValueColumn);
    EXPECT_EQ(rowsLabel, QStringLiteral("应用于选中的 100 行"));
    ASSERT_EQ(Form->Device().Behaviours().Rows().size(), 100u);
    Clock.AdvanceMs(10);
    ASSERT_TRUE(ListsShown(Form->Bus));
    for (int position = 1; position <= 120; ++position) {
        const int value = list->Cells(TKeyValueRows::ValueColumn, position).toInt();
        if (position <= 100) {
            EXPECT_GE(value, 1000) << position;
            EXPECT_LE(value, 2000) << position;
        } else {
            EXPECT_EQ(value, 0) << position;
        }
    }

    list->selectionModel()->select(list->model()->index(110, 0), QItemSelectionModel::ClearAndSelect);
    GiveBehaviour(list, 115, QStringLiteral("计数"), {{"everyMs", "10"}, {"step", "1"}, {"min", "0"}, {"max", "9"}});
    EXPECT_EQ(Form->Device().Behaviours().Rows().size(), 101u);
    EXPECT_TRUE(Form->Device().Behaviours().BehaviourAt(2, 114).has_value()) << "the row clicked";
    EXPECT_FALSE(Form->Device().Behaviours().BehaviourAt(2, 110).has_value()) << "not the row selected elsewhere";
}

// A behaviour belongs to the device file: giving one or taking it off marks
// the devices unsaved, so closing asks; its moves and a cancelled dialog do not.
TEST_F(BehavioursInWindow, ABehaviourGivenOrTakenOffIsAChangeToSave)
{
    ImportHolding(2);
    const QString file = Dir.filePath(QStringLiteral("work.json"));
    SaveTo(file);
    ASSERT_FALSE(Form->Unsaved->Unsaved());
    GiveBehaviour(Form->List3, 1, QStringLiteral("计数"),
                  {{"everyMs", "100"}, {"step", "1"}, {"min", "0"}, {"max", "9"}});
    EXPECT_TRUE(Form->Unsaved->Unsaved()) << "a behaviour given";
    EXPECT_TRUE(Form->windowTitle().endsWith(QStringLiteral(" *"))) << Form->windowTitle().toStdString();

    SaveTo(file);
    ASSERT_FALSE(Form->Unsaved->Unsaved());
    Clock.AdvanceMs(300);
    EXPECT_EQ(Shown(1), QStringLiteral("3"));
    EXPECT_FALSE(Form->Unsaved->Unsaved()) << "a moving value is the device at work";
    PickFromMenus({QString::fromUtf8(TForm1::BehaviourItem)});
    WhenModal(TBehaviourDialog::DialogName, [](QWidget* dialog) { static_cast<QDialog*>(dialog)->reject(); });
    RightClickRow(Form->List3, 2);
    EXPECT_FALSE(Form->Unsaved->Unsaved()) << "a cancelled dialog";

    GiveBehaviour(Form->List3, 1, QStringLiteral("无"), {});
    EXPECT_TRUE(Form->Unsaved->Unsaved()) << "a behaviour taken off";
}

// "暂停自动变化" stops every behaviour where it stands and resumes them; the
// control channel's pause and resume show in it.
TEST_F(BehavioursInWindow, ThePauseBoxPausesEveryBehaviourAndShowsTheControlChannels)
{
    ImportHolding(1);
    GiveBehaviour(Form->List3, 1, QStringLiteral("计数"),
                  {{"everyMs", "100"}, {"step", "1"}, {"min", "0"}, {"max", "1000"}});
    Clock.AdvanceMs(200);
    EXPECT_EQ(Shown(1), QStringLiteral("2"));
    QCheckBox* pause = Form->CheckBoxPauseBehaviours;
    ASSERT_NE(pause, nullptr);
    EXPECT_EQ(pause->text(), QStringLiteral("暂停自动变化"));
    QTest::mouseClick(pause, Qt::LeftButton, {}, QPoint(8, pause->height() / 2));
    EXPECT_TRUE(Form->Bus.BehavioursPaused());
    Clock.AdvanceMs(1000);
    EXPECT_EQ(Shown(1), QStringLiteral("2"));
    QTest::mouseClick(pause, Qt::LeftButton, {}, QPoint(8, pause->height() / 2));
    Clock.AdvanceMs(100);
    EXPECT_EQ(Shown(1), QStringLiteral("3"));

    Form->Bus.SetBehavioursPaused(true);  // as the control channel's "pause" does
    EXPECT_TRUE(pause->isChecked());
    Form->Bus.SetBehavioursPaused(false);
    EXPECT_FALSE(pause->isChecked());
    EXPECT_FALSE(ReadIni().contains("Behaviour")) << "nothing of it is a setting";
}

// A bad field is refused naming it: the dialog stays open with the input as
// typed and the field marked, and nothing changes until the input is good.
TEST_F(BehavioursInWindow, ARefusedFieldKeepsTheDialogOpenWithTheInput)
{
    ImportHolding(1);
    struct Case {
        const char* Name;
        Fields Given;
        const char* Field;
        const char* Message;
    };
    const Case cases[] = {
        {"a minimum above the maximum", {{"min", "10"}, {"max", "5"}}, "min", "min: above max"},
        {"a step that is no number", {{"step", "abc"}}, "step", "step: \"abc\" is not a number"},
        {"every 5 ms", {{"everyMs", "5"}}, "everyMs", "everyMs: 10 to 3600000"},
        {"a step a u16 cannot hold", {{"step", "0.5"}}, "step", "step: does not fit u16"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        bool stayedOpen = false;
        QString message;
        QString kept;
        bool marked = false;
        PickFromMenus({QString::fromUtf8(TForm1::BehaviourItem)});
        WhenModal(TBehaviourDialog::DialogName, [&](QWidget* dialog) {
            Fields given = {{"everyMs", "100"}, {"step", "1"}, {"min", "0"}, {"max", "100"}};
            for (const auto& [key, text] : c.Given)
                given[key] = text;
            Fill(dialog, QStringLiteral("计数"), given);
            stayedOpen = dialog->isVisible();
            message = dialog->findChild<QLabel*>(QString::fromLatin1(TBehaviourDialog::LabelRefusal))->text();
            auto* field = dialog->findChild<QLineEdit*>(QString::fromLatin1(c.Field));
            kept = field->text();
            marked = !field->styleSheet().isEmpty();
            static_cast<QDialog*>(dialog)->reject();
        });
        RightClickRow(Form->List3, 1);
        EXPECT_TRUE(stayedOpen);
        EXPECT_EQ(message, QString::fromUtf8(c.Message));
        EXPECT_EQ(kept, c.Given.at(QString::fromLatin1(c.Field)));
        EXPECT_TRUE(marked);
        EXPECT_TRUE(Form->Device().Behaviours().Rows().empty()) << "nothing changed";
    }
}

}  // namespace

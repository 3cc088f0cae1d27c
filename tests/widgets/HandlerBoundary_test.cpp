// Every place where Qt calls into the window's handlers catches what they
// raise and hands it to the application's error box there: nothing unwinds
// through Qt's frames, so nothing reaches the application's notify(). The
// handlers are started the way Qt starts them: a timer's tick, a button's or
// a check box's clicked signal (click(), which sends no event), a cell left
// in a list, the OK of the port settings dialog.
#include "app/Unit1.h"
#include "framework/Application.h"
#include "framework/Exception.h"
#include "serial/SettingsDialog.h"
#include "serial/TSeryCommDevice.h"
#include "support/WaitUntil.h"
#include "support/WhenModal.h"
#include "support/QtPrinters.h"
#include "support/WindowFixture.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include <functional>

#include <sys/stat.h>

namespace {

class HandlerBoundary : public WindowFixture {
protected:
    void SetUp() override
    {
        WindowFixture::SetUp();
        StartOffline();
        Messages.clear();
        UnguardedBefore = Application()->UnguardedExceptions();
    }

    int UnguardedBefore = 0;
};

TEST_F(HandlerBoundary, EachKindOfEntryReachesTheErrorBoxWhereQtCallsIt)
{
    struct Case {
        const char* name;
        std::function<void(HandlerBoundary&, TForm1&)> raise;
        QString expected;
    };
    const QString fifo = Dir.filePath(QStringLiteral("pipe.csv"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const Case cases[] = {
        {"a timer's tick",
         [](HandlerBoundary&, TForm1& form) {
             int ticks = 0;
             auto* timer = new TTimer(&form, 1, true, [&ticks](TTimer*) {
                 if (++ticks == 1)
                     throw Exception(QStringLiteral("from the timer"));
             });
             // A timer whose handler failed keeps ticking.
             EXPECT_TRUE(WaitUntil([&] { return ticks >= 3; }, 2000));
             delete timer;
         },
         QStringLiteral("from the timer")},
        {"a button's clicked signal",
         [fifo](HandlerBoundary&, TForm1& form) {
             TOpenDialog::ExecuteOverride = [fifo](TOpenDialog& dialog) {
                 dialog.FileName = fifo;
                 return true;
             };
             form.ButtonImport03->click();
             TOpenDialog::ExecuteOverride = nullptr;
         },
         QStringLiteral("Cannot import %1: it is not a regular file but a named pipe").arg(fifo)},
        {"a list cell left with a value that is no number",
         [](HandlerBoundary&, TForm1& form) {
             form.List4->Rows().AppendRow(QStringLiteral("5"), QStringLiteral("1"));
             form.List4->setFocus();
             form.List4->setCurrentIndex(form.List4->model()->index(0, 1));
             QTest::keyClick(form.List4, Qt::Key_F2);
             QTest::keyClick(form.List4->CellEditor(), Qt::Key_End);
             QTest::keyClicks(form.List4->CellEditor(), QStringLiteral("q"));
             QTest::keyClick(form.List4->CellEditor(), Qt::Key_Tab);
         },
         QStringLiteral("'1q' is not a valid integer value")},
        {"a list key that another row has",
         [](HandlerBoundary&, TForm1& form) {
             form.List2->Rows().AppendRow(QStringLiteral("5"), QStringLiteral("1"));
             form.List2->Rows().AppendRow(QStringLiteral("6"), QStringLiteral("1"));
             form.List2->setFocus();
             form.List2->setCurrentIndex(form.List2->model()->index(1, 0));
             QTest::keyClick(form.List2, Qt::Key_F2);
             form.List2->CellEditor()->setText(QStringLiteral("5"));
             QTest::keyClick(form.List2->CellEditor(), Qt::Key_Enter);
         },
         QStringLiteral("Address 5 (0x0005) is already listed in row 1 as '5'")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Errors.clear();
        c.raise(*this, *Form);
        ASSERT_TRUE(WaitUntil([&] { return !Errors.isEmpty(); }, 2000));
        EXPECT_EQ(Errors, QStringList{c.expected});
        EXPECT_EQ(Application()->UnguardedExceptions(), UnguardedBefore);
    }
    EXPECT_TRUE(Form->isVisible()) << "the program carries on";
}

// The settings dialog's OK: a port that cannot be opened is reported in the
// dialog's own box, which stays open; nothing escapes to Qt.
TEST_F(HandlerBoundary, TheSettingsDialogReportsItsFailureAndStaysOpen)
{
    namespace Names = SerialSettingsDialog;
    QString reported;
    bool stillOpen = false;
    WhenModal(Names::DialogName, [&](QWidget* dialog) {
        dialog->findChild<QComboBox*>(QString::fromLatin1(Names::PortField))
            ->setEditText(QStringLiteral("/nonexistent/ttyQ"));
        WhenModal(Names::ErrorBox, [&](QWidget* box) {
            reported = static_cast<QMessageBox*>(box)->text();
            static_cast<QMessageBox*>(box)->button(QMessageBox::Ok)->click();
            WhenModal(Names::DialogName, [&](QWidget* again) {
                stillOpen = true;
                again->findChild<QDialogButtonBox*>(QString::fromLatin1(Names::Buttons))
                    ->button(QDialogButtonBox::Cancel)
                    ->click();
            });
        });
        dialog->findChild<QDialogButtonBox*>(QString::fromLatin1(Names::Buttons))->button(QDialogButtonBox::Ok)->click();
    });
    Form->Button1->click();
    EXPECT_TRUE(reported.contains(QStringLiteral("/nonexistent/ttyQ"))) << reported.toStdString();
    EXPECT_TRUE(stillOpen);
    EXPECT_FALSE(Form->SeryCommDevice1->Active());
    EXPECT_EQ(Application()->UnguardedExceptions(), UnguardedBefore);
    EXPECT_TRUE(Errors.isEmpty()) << Errors.join(u'\n').toStdString();
}

}  // namespace

// The fault window on the real main window: it opens once, every control
// reaches the engine at once, a function list that is no list is marked and
// changes nothing, the warning on the bottom line follows the engine, and
// the next request carries the fault (seen in the engine's signals and in the
// traffic monitor). None of it is saved.
#include "app/FaultWindow.h"
#include "app/TrafficMonitor.h"
#include "app/Unit1.h"
#include "support/FrameHelpers.h"
#include "support/QtPrinters.h"
#include "support/WaitUntil.h"
#include "support/WindowFixture.h"

#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using Fault = TFaultWindow::Fault;

// Drives the fault window as an operator does, through its controls found by object name, and
// reads the outcome from the engine, so a check never merely compares the window with itself. The
// setters return void because a fatal gtest assertion needs it; such a failure leaves only the
// helper, and the test body goes on.
class FaultWindowTest : public WindowFixture {
protected:
    // Clicks the button and returns what the form then holds as its fault window. It can be called
    // repeatedly: a form already running is kept, so a test may prepare the engine first, and
    // after Form.reset() the same call builds a new form.
    TFaultWindow* OpenFaults()
    {
        if (!Form)
            StartOffline();
        QTest::mouseClick(Form->ButtonFault, Qt::LeftButton);
        return Form->FaultWindow;
    }
    // Looks up a control by type and object name together, at any depth in the window. A wrong
    // name, a wrong type or a closed window gives null and a recorded failure that names the
    // control, so callers that go on to use the pointer check it first.
    template <typename Control>
    Control* Find(const char* name)
    {
        Control* control =
            Form->FaultWindow ? Form->FaultWindow->findChild<Control*>(QString::fromLatin1(name)) : nullptr;
        EXPECT_TRUE(control) << name;
        return control;
    }
    QCheckBox* Check(Fault fault) { return Find<QCheckBox>(TFaultWindow::Names[fault].Check); }
    // A click on the box's indicator, as the operator turns a fault on or off.
    void Toggle(Fault fault)
    {
        QCheckBox* box = Check(fault);
        ASSERT_TRUE(box);
        // Without a position the click lands in the middle of the widget, and on a box stretched
        // wider than its caption that may be outside the part that reacts. Six pixels from the
        // left at half height hits the indicator: a box 20 pixels high is clicked at (6, 10).
        QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(6, box->height() / 2));
    }
    void Choose(const char* combo, const QString& text)
    {
        QComboBox* box = Find<QComboBox>(combo);
        ASSERT_TRUE(box);
        // The whole text must match, in the same case. A text that is not there gives -1, and
        // setCurrentIndex(-1) would quietly clear the choice, so the index is checked before it is
        // used.
        const int index = box->findText(text);
        ASSERT_GE(index, 0) << combo << " has no " << text.toStdString();
        box->setCurrentIndex(index);
    }
    void Set(const char* spin, int value)
    {
        QSpinBox* box = Find<QSpinBox>(spin);
        ASSERT_TRUE(box);
        // QSpinBox silently clamps a value outside its range, so it is read back: otherwise a test
        // would go on with another number than it asked for and fail later, far from the cause.
        box->setValue(value);
        ASSERT_EQ(box->value(), value) << spin << " out of range";
    }
    void Type(const char* edit, const char* typed)
    {
        const QString text = QString::fromUtf8(typed);
        QLineEdit* line = Find<QLineEdit>(edit);
        ASSERT_TRUE(line);
        line->setFocus();
        line->selectAll();
        // Backspace removes the selected old text as one change, then each key is a change of its
        // own. With an empty text this alone empties the field, and on a field already empty it
        // changes nothing.
        QTest::keyClick(line, Qt::Key_Backspace);
        QTest::keyClicks(line, text);
        ASSERT_EQ(line->text(), text);
    }
    // Replaces the text at once, as a paste does; typed, a text passes
    // through its beginnings, each of which takes effect.
    void Paste(const char* edit, const char* pasted)
    {
        QLineEdit* line = Find<QLineEdit>(edit);
        ASSERT_TRUE(line);
        QApplication::clipboard()->setText(QString::fromUtf8(pasted));
        line->setFocus();
        line->selectAll();
        // Pasting over the selection swaps the old text for the new without stopping at the
        // beginnings of the new one. The clipboard is shared by the whole application and keeps
        // the text afterwards.
        QTest::keyClick(line, Qt::Key_V, Qt::ControlModifier);
        ASSERT_EQ(line->text(), QString::fromUtf8(pasted));
    }
    // Called afresh for each check instead of being kept in a variable: the settings belong to the
    // current form, and several tests replace that form midway.
    const FaultSettings& Faults() { return Form->Device().Faults(); }
};

// Indexed by Fault, so the order has to be that of the enum. The captions are compared with the
// check boxes and also label the failures inside loops.
const QString Captions[TFaultWindow::FaultCount] = {QStringLiteral("不应答"),   QStringLiteral("延时应答"),
                                                    QStringLiteral("异常应答"), QStringLiteral("损坏应答"),
                                                    QStringLiteral("分段应答"), QStringLiteral("断开连接")};
// Pointers to members, indexed by Fault like the captions, let a loop reach the rule of any fault,
// as in (Faults().*Rules[fault]).On. A fault added to the enum needs its entry at the same place
// here: one left out would be a null member pointer, which must not be applied.
FaultRule FaultSettings::*const Rules[TFaultWindow::FaultCount] = {&FaultSettings::NoReply,   &FaultSettings::Delay,
                                                                   &FaultSettings::Exception, &FaultSettings::Corrupt,
                                                                   &FaultSettings::Split,     &FaultSettings::Close};

TEST_F(FaultWindowTest, OpensOnceAndTheButtonRaisesIt)
{
    // Started here because the button is examined before it is first clicked; OpenFaults then
    // finds this form and keeps it.
    StartOffline();
    EXPECT_EQ(Form->ButtonFault->text(), QStringLiteral("故障注入"));
    // In the options group, clear of the other controls there.
    const QRect button = Form->ButtonFault->geometry();
    EXPECT_EQ(Form->ButtonFault->parentWidget(), Form->GroupBox5);
    EXPECT_TRUE(Form->GroupBox5->rect().contains(button));
    // geometry() is relative to the parent, so only direct children of the group can be compared
    // with the button's rectangle; deeper widgets have other origins.
    for (QWidget* other : Form->GroupBox5->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (other != Form->ButtonFault) {
            EXPECT_FALSE(other->geometry().intersects(button)) << other->objectName().toStdString();
        }
    }

    TFaultWindow* window = OpenFaults();
    ASSERT_TRUE(window);
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(window->isWindow());
    // A tool window of the main window, which it stays above.
    EXPECT_EQ(window->windowType(), Qt::Tool);
    EXPECT_EQ(window->parentWidget(), Form.get());
    EXPECT_EQ(window->windowTitle(), QStringLiteral("故障注入 - 设备 1"));
    for (int fault = 0; fault < TFaultWindow::FaultCount; ++fault) {
        QCheckBox* box = Check(Fault(fault));
        ASSERT_TRUE(box);
        EXPECT_EQ(box->text(), Captions[fault]);
        EXPECT_FALSE(box->isChecked());
    }
    EXPECT_FALSE(Form->Bus.FaultsOn());

    // The button is clicked a second time with the window open. The same pointer shows the form
    // kept its window, and the count below rules out a second one that the form does not point to.
    EXPECT_EQ(OpenFaults(), window);
    EXPECT_EQ(Form->findChildren<TFaultWindow*>().size(), 1);

    // Closed, it is gone; a fault it turned on stays on.
    Toggle(TFaultWindow::NoReply);
    window->close();
    // The pointer need not be cleared by the time close() returns, so it is polled while events
    // are processed.
    EXPECT_TRUE(WaitUntil([&] { return !Form->FaultWindow; }));
    EXPECT_TRUE(Faults().NoReply.On);
}

TEST_F(FaultWindowTest, OpensShowingTheEnginesSettings)
{
    StartOffline();
    // The values differ from the ones a new window shows, so a control that was not filled in is
    // noticed. Split gets a rate and a percentage while it stays off: parameters must be shown
    // whether or not their fault is on.
    FaultSettings settings;
    settings.Exception.On = true;
    settings.Exception.How = FaultRule::Rate::EveryNth;
    settings.Exception.Nth = 5;
    settings.Exception.Functions = {3, 16};
    settings.ExceptionCode = 0x0B;
    settings.Split.How = FaultRule::Rate::Percent;
    settings.Split.Percent = 30;
    settings.DelayRandom = true;
    settings.DelayMinMs = 7;
    settings.DelayMaxMs = 900;
    settings.CorruptHow = Corruption::CutShort;
    settings.CutBytes = 4;
    settings.SplitAt = 3;
    // Set before the window exists, so the window has to fetch the settings when it opens.
    Form->Device().SetFaults(settings);

    ASSERT_TRUE(OpenFaults());
    EXPECT_TRUE(Check(TFaultWindow::Exception)->isChecked());
    EXPECT_FALSE(Check(TFaultWindow::Split)->isChecked());
    const TFaultWindow::RowNames& exception = TFaultWindow::Names[TFaultWindow::Exception];
    EXPECT_EQ(Find<QComboBox>(exception.Rate)->currentText(), QStringLiteral("每N次"));
    EXPECT_EQ(Find<QSpinBox>(exception.Nth)->value(), 5);
    // The count box is shown because the rate is every Nth; isVisible() also needs the window
    // itself to be on screen.
    EXPECT_TRUE(Find<QSpinBox>(exception.Nth)->isVisible());
    // The list is written back in decimal with a comma and a blank, while the exception code in
    // the next check is two hex digits: 0x0B shows as 0B.
    EXPECT_EQ(Find<QLineEdit>(exception.Functions)->text(), QStringLiteral("3, 16"));
    EXPECT_EQ(Find<QComboBox>(TFaultWindow::ComboExceptionCode)->currentText(), QStringLiteral("0B"));
    const TFaultWindow::RowNames& split = TFaultWindow::Names[TFaultWindow::Split];
    EXPECT_EQ(Find<QComboBox>(split.Rate)->currentText(), QStringLiteral("随机百分比"));
    EXPECT_EQ(Find<QSpinBox>(split.Percent)->value(), 30);
    EXPECT_EQ(Find<QComboBox>(TFaultWindow::ComboDelayMode)->currentText(), QStringLiteral("随机"));
    EXPECT_EQ(Find<QSpinBox>(TFaultWindow::SpinDelayMinMs)->value(), 7);
    EXPECT_EQ(Find<QSpinBox>(TFaultWindow::SpinDelayMaxMs)->value(), 900);
    // Controls the chosen mode does not use are disabled: a random delay disables the fixed one,
    // and cutting short enables the byte count but disables the position of the changed byte.
    EXPECT_FALSE(Find<QSpinBox>(TFaultWindow::SpinDelayMs)->isEnabled());
    EXPECT_EQ(Find<QComboBox>(TFaultWindow::ComboCorruption)->currentText(), QStringLiteral("截短"));
    EXPECT_EQ(Find<QSpinBox>(TFaultWindow::SpinCutBytes)->value(), 4);
    EXPECT_TRUE(Find<QSpinBox>(TFaultWindow::SpinCutBytes)->isEnabled());
    EXPECT_FALSE(Find<QSpinBox>(TFaultWindow::SpinChangedByteAt)->isEnabled());
    EXPECT_EQ(Find<QSpinBox>(TFaultWindow::SpinSplitAt)->value(), 3);
    // Showing them sends nothing back: the engine keeps its every-Nth count.
    EXPECT_EQ(Faults().Exception.Nth, 5);
    EXPECT_EQ(Faults().Exception.Functions, (std::vector<uint8_t>{3, 16}));
}

// Each box alone turns its own fault on, every request, all functions, with
// the parameters the window starts with; a second click turns it off.
TEST_F(FaultWindowTest, EachBoxTurnsItsFaultOnWithTheDefaults)
{
    // ExpectParameters checks what belongs to one fault alone; the rate and the function list,
    // which each fault has, are checked in the loop. No reply has nothing beyond those, so its
    // check is empty.
    struct Case {
        Fault Box;
        std::function<void(const FaultSettings&)> ExpectParameters;
    };
    const Case cases[] = {
        {TFaultWindow::NoReply, [](const FaultSettings&) {}},
        {TFaultWindow::Delay,
         [](const FaultSettings& s) {
             EXPECT_EQ(s.DelayMs, 500);
             EXPECT_FALSE(s.DelayRandom);
         }},
        {TFaultWindow::Exception, [](const FaultSettings& s) { EXPECT_EQ(s.ExceptionCode, 0x04); }},
        {TFaultWindow::Corrupt,
         [](const FaultSettings& s) {
             EXPECT_EQ(s.CorruptHow, Corruption::BadCrc);
             EXPECT_EQ(s.CutBytes, 1);
             EXPECT_EQ(s.ChangedByteAt, 2);
         }},
        {TFaultWindow::Split,
         [](const FaultSettings& s) {
             EXPECT_EQ(s.SplitGapMs, 50);
             EXPECT_EQ(s.SplitAt, 0);
         }},
        {TFaultWindow::Close, [](const FaultSettings& s) { EXPECT_EQ(s.CloseAt, CloseWhen::AfterReply); }},
    };
    ASSERT_TRUE(OpenFaults());
    // All cases share one window. Each one ends by turning its fault off again, so the next starts
    // with none on and the last check of a case guards the one after it.
    for (const Case& c : cases) {
        SCOPED_TRACE(Captions[c.Box].toStdString());
        Toggle(c.Box);
        ASSERT_TRUE(Form->Bus.FaultsOn());
        // Compares every rule, not just the clicked one: for Split, its own On must be true and
        // the other five false, which catches a box wired to the wrong rule.
        for (int fault = 0; fault < TFaultWindow::FaultCount; ++fault)
            EXPECT_EQ((Faults().*Rules[fault]).On, fault == c.Box) << Captions[fault].toStdString();
        const FaultRule& rule = Faults().*Rules[c.Box];
        EXPECT_EQ(rule.How, FaultRule::Rate::Every);
        // With the rate at every request these two numbers are not in use yet; they are what the
        // engine holds for the moment the operator picks another rate.
        EXPECT_EQ(rule.Nth, 2);
        EXPECT_EQ(rule.Percent, 50);
        EXPECT_TRUE(rule.Functions.empty());
        c.ExpectParameters(Faults());
        Toggle(c.Box);
        EXPECT_FALSE(Form->Bus.FaultsOn());
    }
}

TEST_F(FaultWindowTest, EveryParameterReachesTheEngineAtOnce)
{
    // Set works the controls and Expect reads the engine directly after it. Both look up their
    // widgets when they run, because the table is built before the loop creates the forms the
    // cases work on.
    struct Case {
        const char* Name;
        std::function<void()> Set;
        std::function<void(const FaultSettings&)> Expect;
    };
    // The function list cases near the end fix how numbers are read: 0x10 is 16, but a leading
    // zero does not mean octal, so 010 is 10 and not 8.
    const Case cases[] = {
        {"fixed delay of 1500 ms", [&] { Set(TFaultWindow::SpinDelayMs, 1500); },
         [](const FaultSettings& s) {
             EXPECT_FALSE(s.DelayRandom);
             EXPECT_EQ(s.DelayMs, 1500);
         }},
        {"random delay from 200 to 800 ms",
         [&] {
             Choose(TFaultWindow::ComboDelayMode, QStringLiteral("随机"));
             Set(TFaultWindow::SpinDelayMinMs, 200);
             Set(TFaultWindow::SpinDelayMaxMs, 800);
         },
         [&](const FaultSettings& s) {
             EXPECT_TRUE(s.DelayRandom);
             EXPECT_EQ(s.DelayMinMs, 200);
             EXPECT_EQ(s.DelayMaxMs, 800);
             EXPECT_FALSE(Find<QSpinBox>(TFaultWindow::SpinDelayMs)->isEnabled());
             EXPECT_TRUE(Find<QSpinBox>(TFaultWindow::SpinDelayMinMs)->isEnabled());
         }},
        // The other end follows one moved past it: the settings never hold
        // a least above the most, which a device file refuses.
        {"a least moved above the most raises the most",
         [&] {
             // The most goes to 300 first so that the 500 set next passes it. Both ends then stand
             // at 500, in the engine and in the spin box that was not touched.
             Choose(TFaultWindow::ComboDelayMode, QStringLiteral("随机"));
             Set(TFaultWindow::SpinDelayMaxMs, 300);
             Set(TFaultWindow::SpinDelayMinMs, 500);
         },
         [&](const FaultSettings& s) {
             EXPECT_EQ(s.DelayMinMs, 500);
             EXPECT_EQ(s.DelayMaxMs, 500);
             EXPECT_EQ(Find<QSpinBox>(TFaultWindow::SpinDelayMaxMs)->value(), 500);
         }},
        {"a most moved below the least lowers the least",
         [&] {
             // The mirror case: the least is at 400 when the most drops to 250, so the least is
             // pulled down and both end at 250.
             Choose(TFaultWindow::ComboDelayMode, QStringLiteral("随机"));
             Set(TFaultWindow::SpinDelayMinMs, 400);
             Set(TFaultWindow::SpinDelayMaxMs, 250);
         },
         [&](const FaultSettings& s) {
             EXPECT_EQ(s.DelayMinMs, 250);
             EXPECT_EQ(s.DelayMaxMs, 250);
             EXPECT_EQ(Find<QSpinBox>(TFaultWindow::SpinDelayMinMs)->value(), 250);
         }},
        {"exception code 0B", [&] { Choose(TFaultWindow::ComboExceptionCode, QStringLiteral("0B")); },
         [](const FaultSettings& s) { EXPECT_EQ(s.ExceptionCode, 0x0B); }},
        {"exception code 01", [&] { Choose(TFaultWindow::ComboExceptionCode, QStringLiteral("01")); },
         [](const FaultSettings& s) { EXPECT_EQ(s.ExceptionCode, 0x01); }},
        {"reply with another device address",
         [&] { Choose(TFaultWindow::ComboCorruption, QStringLiteral("设备地址错误")); },
         [](const FaultSettings& s) { EXPECT_EQ(s.CorruptHow, Corruption::OtherDevice); }},
        {"reply cut by 3 bytes",
         [&] {
             Choose(TFaultWindow::ComboCorruption, QStringLiteral("截短"));
             Set(TFaultWindow::SpinCutBytes, 3);
         },
         [](const FaultSettings& s) {
             EXPECT_EQ(s.CorruptHow, Corruption::CutShort);
             EXPECT_EQ(s.CutBytes, 3);
         }},
        {"byte 5 of the reply changed",
         [&] {
             Choose(TFaultWindow::ComboCorruption, QStringLiteral("改变一个字节"));
             Set(TFaultWindow::SpinChangedByteAt, 5);
         },
         [&](const FaultSettings& s) {
             EXPECT_EQ(s.CorruptHow, Corruption::ChangedByte);
             EXPECT_EQ(s.ChangedByteAt, 5);
             EXPECT_FALSE(Find<QSpinBox>(TFaultWindow::SpinCutBytes)->isEnabled());
         }},
        {"the connection closed before the reply",
         [&] { Choose(TFaultWindow::ComboCloseWhen, QStringLiteral("应答前")); },
         [](const FaultSettings& s) { EXPECT_EQ(s.CloseAt, CloseWhen::BeforeReply); }},
        {"split after 4 bytes with a 120 ms gap",
         [&] {
             Set(TFaultWindow::SpinSplitGapMs, 120);
             Set(TFaultWindow::SpinSplitAt, 4);
         },
         [](const FaultSettings& s) {
             EXPECT_EQ(s.SplitGapMs, 120);
             EXPECT_EQ(s.SplitAt, 4);
         }},
        {"no reply to every 3rd request",
         [&] {
             Choose(TFaultWindow::Names[TFaultWindow::NoReply].Rate, QStringLiteral("每N次"));
             Set(TFaultWindow::Names[TFaultWindow::NoReply].Nth, 3);
         },
         [](const FaultSettings& s) {
             EXPECT_EQ(s.NoReply.How, FaultRule::Rate::EveryNth);
             EXPECT_EQ(s.NoReply.Nth, 3);
         }},
        {"corrupt 25 percent of the replies",
         [&] {
             Choose(TFaultWindow::Names[TFaultWindow::Corrupt].Rate, QStringLiteral("随机百分比"));
             Set(TFaultWindow::Names[TFaultWindow::Corrupt].Percent, 25);
         },
         [](const FaultSettings& s) {
             EXPECT_EQ(s.Corrupt.How, FaultRule::Rate::Percent);
             EXPECT_EQ(s.Corrupt.Percent, 25);
         }},
        {"split only functions 3, 6 and 16",
         [&] { Type(TFaultWindow::Names[TFaultWindow::Split].Functions, "3, 6, 16"); },
         [](const FaultSettings& s) {
             EXPECT_EQ(s.Split.Functions, (std::vector<uint8_t>{3, 6, 16}));
         }},
        {"exception only for function 0x10",
         [&] { Type(TFaultWindow::Names[TFaultWindow::Exception].Functions, "0x10"); },
         [](const FaultSettings& s) { EXPECT_EQ(s.Exception.Functions, (std::vector<uint8_t>{0x10})); }},
        {"delay for functions apart by blanks, hex in capitals, one twice",
         [&] { Type(TFaultWindow::Names[TFaultWindow::Delay].Functions, " 0X0F 1  15"); },
         [](const FaultSettings& s) {
             // 0X0F is 15, so the 15 typed at the end is a repeat and is dropped. The rest keeps
             // the order of first appearance and is not sorted: 15, then 1.
             EXPECT_EQ(s.Delay.Functions, (std::vector<uint8_t>{15, 1}));
         }},
        {"a leading zero is decimal", [&] { Type(TFaultWindow::Names[TFaultWindow::NoReply].Functions, "010"); },
         [](const FaultSettings& s) { EXPECT_EQ(s.NoReply.Functions, (std::vector<uint8_t>{10})); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // A new form for each case, so no parameter set by one case can satisfy or spoil the next;
        // OpenFaults starts it because Form is now null.
        Form.reset();
        ASSERT_TRUE(OpenFaults());
        c.Set();
        // No events are processed in between: the change has to be in the engine by the time the
        // control's own signal has been handled.
        c.Expect(Faults());
        // Parameters alone turn nothing on.
        EXPECT_FALSE(Form->Bus.FaultsOn());
    }
}

TEST_F(FaultWindowTest, ListThatIsNoListIsMarkedAndKeepsTheLastValidOne)
{
    const char* const edit = TFaultWindow::Names[TFaultWindow::Exception].Functions;
    // These cover text that is no number, numbers out of range (0, and 256 in decimal and in hex),
    // a sign, a fraction, a prefix without digits and a wrong separator. In "3, x" one bad entry
    // spoils the whole list: the 3 must not be taken by itself.
    const char* const invalid[] = {"x", "3, x", "0", "256", "0x100", "-3", "3.5", "0x", "3;6"};
    ASSERT_TRUE(OpenFaults());
    // Turned on so that the loop can also check that a refused list leaves the fault on.
    Toggle(TFaultWindow::Exception);
    QLineEdit* line = Find<QLineEdit>(edit);
    ASSERT_TRUE(line);
    // Taken before anything is marked, because the normal text colour depends on the style. Were
    // it red itself, the colour checks below could not tell marked from unmarked, hence the
    // assertion after it.
    const QColor normal = line->palette().color(QPalette::Text);
    ASSERT_NE(normal, QColor(Qt::red));
    for (const char* text : invalid) {
        SCOPED_TRACE(text);
        // Puts a known valid list in force before each invalid text. It also shows that the mark
        // left by the previous round goes, and with it the tooltip that quotes the list in force.
        Type(edit, "5, 22");
        ASSERT_EQ(Faults().Exception.Functions, (std::vector<uint8_t>{5, 22}));
        EXPECT_EQ(line->palette().color(QPalette::Text), normal);
        EXPECT_FALSE(line->toolTip().contains(QStringLiteral("5, 22")));

        // Pasted because typing would change the list on the way: "3, x" would first put 3 in
        // force, and "256" would pass through 2 and 25. This way 5, 22 has to survive untouched.
        Paste(edit, text);
        EXPECT_EQ(Faults().Exception.Functions, (std::vector<uint8_t>{5, 22}));
        EXPECT_TRUE(Faults().Exception.On);
        EXPECT_EQ(line->palette().color(QPalette::Text), QColor(Qt::red));
        EXPECT_TRUE(line->toolTip().contains(QStringLiteral("5, 22"))) << line->toolTip().toStdString();
    }
    // Emptied, the rule covers every function again, and the mark goes.
    Type(edit, "");
    EXPECT_TRUE(Faults().Exception.Functions.empty());
    EXPECT_EQ(line->palette().color(QPalette::Text), normal);
    // With no list before, an invalid one leaves all functions covered.
    Paste(edit, "x");
    // The field was emptied just before, so the last valid state is the empty list, which means
    // all functions; the tooltip says so in words because there are no numbers to quote.
    EXPECT_TRUE(Faults().Exception.Functions.empty());
    EXPECT_TRUE(line->toolTip().contains(QStringLiteral("全部功能码"))) << line->toolTip().toStdString();
    // Typed, "16," is "1" first and then "16": the last valid list is the longest.
    Type(edit, "16, x");
    EXPECT_EQ(Faults().Exception.Functions, (std::vector<uint8_t>{16}));
}

TEST_F(FaultWindowTest, WarningShowsOnTheBottomLineWhileAFaultIsOn)
{
    ASSERT_TRUE(OpenFaults());
    QLabel* warning = Form->LabelFaults;
    ASSERT_TRUE(warning);
    // The label has its text and colour from the start and is merely hidden; the device is added
    // to the text once a fault is on.
    EXPECT_EQ(warning->text(), QStringLiteral("故障注入中"));
    EXPECT_EQ(warning->palette().color(QPalette::WindowText), QColor(Qt::red));
    EXPECT_FALSE(warning->isVisible());

    struct Step {
        Fault Box;
        bool ShownAfter;
    };
    // Each step is one click, so a box named twice is turned on and then off. The third step turns
    // Delay off while Split keeps the warning up, the fourth turns off the last fault and hides
    // it, and the fifth leaves Corrupt on for the checks after the loop.
    const Step steps[] = {
        {TFaultWindow::Delay, true},  {TFaultWindow::Split, true},   {TFaultWindow::Delay, true},  // one still on
        {TFaultWindow::Split, false}, {TFaultWindow::Corrupt, true},
    };
    for (const Step& step : steps) {
        Toggle(step.Box);
        EXPECT_EQ(warning->isVisible(), step.ShownAfter) << Captions[step.Box].toStdString();
        if (step.ShownAfter) {
            EXPECT_EQ(warning->text(), QStringLiteral("故障注入中: 设备 1"));
        }
    }
    // It stays while the window is closed, and goes when the engine's last fault does.
    Form->FaultWindow->close();
    EXPECT_TRUE(warning->isVisible());
    // Default settings have every fault off. They go straight to the engine because the window is
    // closed, which shows that the warning does not depend on it.
    Form->Device().SetFaults(FaultSettings());
    EXPECT_FALSE(warning->isVisible());

    // Between the name and the version, on their line, also after a resize.
    for (const int height : {447, 600, 300}) {
        SCOPED_TRACE(height);
        // The form is made both taller and shorter, so a label that did not move with the bottom
        // edge would part from its two neighbours. The warning is hidden by now, but its place
        // must be right for the next time it shows.
        Form->resize(Form->width(), height);
        EXPECT_EQ(warning->y(), Form->Label27->y());
        EXPECT_EQ(warning->y(), Form->Label32->y());
        EXPECT_FALSE(warning->geometry().intersects(Form->Label32->geometry()));
        EXPECT_FALSE(warning->geometry().intersects(Form->Label27->geometry()));
        EXPECT_GT(warning->x(), Form->Label32->x());
        EXPECT_LT(warning->x(), Form->Label27->x());
    }
}

// A request dispatched after a change carries the fault: what the engine
// reports of the frame and the bytes it sends, at once and in the end.
TEST_F(FaultWindowTest, TheNextRequestCarriesTheFault)
{
    // Reads one holding register from address 0 of device 1. The answer below carries 0x1234 in
    // two data bytes and is 7 bytes long with its CRC, the length the cut and split cases count
    // from. The write puts 0xABCD into register 5.
    const QByteArray read = WithCrc("01 03 00 00 00 01");
    const QByteArray answer = WithCrc("01 03 02 12 34");
    const QByteArray write = WithCrc("01 06 00 05 AB CD");
    // Request goes in; the rest is what must come out. Outcome and ExceptionCode are what the
    // engine reports of the frame, with code 0 when there is no exception.
    struct Case {
        const char* Name;
        std::function<void()> Set;
        QByteArray Request;
        FrameOutcome Outcome;
        uint8_t ExceptionCode;
        std::vector<QByteArray> Sent;  // in the order they leave
        // How many pieces have left by the time ProcessRequest returns. It is less than the size
        // of Sent when a delay or a split holds something back.
        size_t SentAtOnce;
        // Tells whether a write was carried out: 0 is the untouched register of a new form, 0xABCD
        // the value written. An injected exception prevents the write, while a suppressed reply
        // does not.
        uint16_t Register5After;
    };
    const Case cases[] = {
        {"no fault", [] {}, read, FrameOutcome::Answered, 0, {answer}, 1, 0},
        {"exception 04", [&] { Toggle(TFaultWindow::Exception); }, read, FrameOutcome::Exception, 4, {WithCrc("01 83 04")}, 1, 0},
        {"exception 0B on a write, which is not carried out",
         [&] {
             // The reply's function byte is the request's with the top bit set, 0x06 becoming
             // 0x86, followed by the chosen code.
             Choose(TFaultWindow::ComboExceptionCode, QStringLiteral("0B"));
             Toggle(TFaultWindow::Exception);
         },
         write,
         FrameOutcome::Exception,
         0x0B,
         {WithCrc("01 86 0B")},
         1,
         0},
        {"exception only for function 6 leaves a read answered",
         [&] {
             // The rule is on but names function 6 only, so the read, function 3, gets its normal
             // answer.
             Type(TFaultWindow::Names[TFaultWindow::Exception].Functions, "6");
             Toggle(TFaultWindow::Exception);
         },
         read,
         FrameOutcome::Answered,
         0,
         {answer},
         1,
         0},
        {"no reply to a write, which is carried out",
         [&] { Toggle(TFaultWindow::NoReply); },
         write,
         FrameOutcome::NotAnswered,
         0,
         {},
         0,
         0xABCD},
        {"reply from another device address",
         [&] {
             // The CRC is computed over the altered bytes, so the frame is valid in itself and
             // only its address, 02 instead of 01, is wrong.
             Choose(TFaultWindow::ComboCorruption, QStringLiteral("设备地址错误"));
             Toggle(TFaultWindow::Corrupt);
         },
         read,
         FrameOutcome::Answered,
         0,
         {WithCrc("02 03 02 12 34")},
         1,
         0},
        {"reply cut by 2 bytes",
         [&] {
             // 7 bytes less 2 leaves 5, which here is the answer without its CRC. The engine still
             // reports the request as answered, because the fault touches just the bytes sent.
             Choose(TFaultWindow::ComboCorruption, QStringLiteral("截短"));
             Set(TFaultWindow::SpinCutBytes, 2);
             Toggle(TFaultWindow::Corrupt);
         },
         read,
         FrameOutcome::Answered,
         0,
         {answer.left(5)},
         1,
         0},
        {"reply split after 2 bytes, 20 ms apart",
         [&] {
             // The first 2 bytes leave at once and the other 5 after the gap, so one piece is
             // counted on return and two in the end. The CRC stays that of the whole answer.
             Set(TFaultWindow::SpinSplitAt, 2);
             Set(TFaultWindow::SpinSplitGapMs, 20);
             Toggle(TFaultWindow::Split);
         },
         read,
         FrameOutcome::Answered,
         0,
         {answer.left(2), answer.mid(2)},
         1,
         0},
        {"reply 30 ms late",
         [&] {
             // Nothing has left when the call returns, yet the outcome is already reported as
             // answered: it is settled when the request is handled, not when the reply goes out.
             Set(TFaultWindow::SpinDelayMs, 30);
             Toggle(TFaultWindow::Delay);
         },
         read,
         FrameOutcome::Answered,
         0,
         {answer},
         0,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Form.reset();
        ASSERT_TRUE(OpenFaults());
        c.Set();
        // Gives the read the 12 34 that the expected answer contains. It has to follow OpenFaults,
        // which creates the form and its registers.
        Form->HoldingRegs[0] = 0x1234;
        std::vector<FrameOutcome> outcomes;
        std::vector<uint8_t> codes;
        std::vector<std::string> sent;
        // Connected after the controls were set, so just this one request is recorded. The bus is
        // also the context object, so the connections end with it when the form is reset.
        QObject::connect(&Form->Bus, &TSlaveBus::FrameHandled, &Form->Bus, [&](const HandledFrame& frame) {
            outcomes.push_back(frame.Outcome);
            codes.push_back(frame.ExceptionCode);
        });
        QObject::connect(&Form->Bus, &TSlaveBus::ReplySent, &Form->Bus,
                         [&](const SentReply& reply) { sent.push_back(Spaced(reply.Bytes)); });

        Form->Bus.ProcessRequest(reinterpret_cast<const uint8_t*>(c.Request.constData()), uint32_t(c.Request.size()));
        // Exactly one report for each request, also when no reply is sent. It is fatal because the
        // next checks read element 0.
        ASSERT_EQ(outcomes.size(), 1u);
        EXPECT_EQ(outcomes[0], c.Outcome);
        EXPECT_EQ(codes[0], c.ExceptionCode);
        // Has to come before the wait below, which lets the held back pieces go out and would hide
        // the difference between at once and later.
        EXPECT_EQ(sent.size(), c.SentAtOnce);
        EXPECT_TRUE(WaitUntil([&] { return Form->Bus.RepliesWaiting() == 0; }, 2000));
        std::vector<std::string> expected;
        for (const QByteArray& bytes : c.Sent)
            expected.push_back(Spaced(bytes));
        // Compares content, number and order of the pieces together; written out as text, a
        // difference can be read from the failure.
        EXPECT_EQ(sent, expected);
        EXPECT_EQ(Form->HoldingRegs[5], c.Register5After);
    }
}

TEST_F(FaultWindowTest, TrafficMonitorNamesTheInjectedFault)
{
    ASSERT_TRUE(OpenFaults());
    // Opened before the first request, since the list compared at the end must hold all the
    // traffic.
    QTest::mouseClick(Form->ButtonMonitor, Qt::LeftButton);
    ASSERT_TRUE(Form->Monitor);
    const QByteArray read = WithCrc("01 03 00 00 00 01");
    const auto request = [&] {
        Form->Bus.ProcessRequest(reinterpret_cast<const uint8_t*>(read.constData()), uint32_t(read.size()));
    };
    // One fault for each request: each is turned off before the next goes on, so that every line
    // can name a single cause. Split stays on because nothing follows it.
    Toggle(TFaultWindow::NoReply);
    request();
    Toggle(TFaultWindow::NoReply);
    Toggle(TFaultWindow::Exception);
    request();
    Toggle(TFaultWindow::Exception);
    Choose(TFaultWindow::ComboCorruption, QStringLiteral("截短"));
    Set(TFaultWindow::SpinCutBytes, 2);
    Toggle(TFaultWindow::Corrupt);
    request();
    Toggle(TFaultWindow::Corrupt);
    Set(TFaultWindow::SpinSplitAt, 2);
    Set(TFaultWindow::SpinSplitGapMs, 10);
    Toggle(TFaultWindow::Split);
    request();
    // The second part of the split reply leaves after its gap; without the wait the last expected
    // row could be absent.
    ASSERT_TRUE(WaitUntil([&] { return Form->Bus.RepliesWaiting() == 0; }, 2000));

    // Flushed after the last part has left and before the rows are read, so the comparison does
    // not hang on when the monitor next updates its list.
    Form->Monitor->Flush();
    std::vector<std::string> listed;
    TrafficLog* log = Form->Monitor->Log();
    for (int row = 0; row < log->rowCount(); ++row)
        listed.push_back(log->index(row, TrafficLog::DirectionColumn).data().toString().toStdString() + " " +
                         log->index(row, TrafficLog::SummaryColumn).data().toString().toStdString());
    // Eight rows from four requests. The suppressed reply leaves just its RX row, the exception
    // and the cut reply add one TX row each, and the split reply adds two. The numbers follow from
    // the settings: 7 bytes less 2 is 5 of 7, and a split after 2 gives bytes 1 to 2 and 3 to 7.
    const std::vector<std::string> expected = {
        "RX device 1, function 03, start 0, quantity 1: no reply (injected)",
        "RX device 1, function 03, start 0, quantity 1: exception 04 (injected)",
        "TX device 1, function 83, exception 04",
        "RX device 1, function 03, start 0, quantity 1: answered, cut short (injected)",
        "TX device 1, function 03, 5 of 7 bytes, cut short (injected)",
        "RX device 1, function 03, start 0, quantity 1: answered, split (injected)",
        "TX device 1, function 03, 2 data bytes, part 1 of 2 (bytes 1 to 2)",
        "TX device 1, function 03, 2 data bytes, part 2 of 2 (bytes 3 to 7)",
    };
    EXPECT_EQ(listed, expected);
}

// The window shows no seed, and a seed the device file gave stays through
// every change made in the window.
TEST_F(FaultWindowTest, ASeedGivenStaysThroughTheWindowsChanges)
{
    StartOffline();
    FaultSettings seeded;
    seeded.Seed = 7;
    Form->Device().SetFaults(seeded);
    ASSERT_TRUE(OpenFaults());
    Toggle(TFaultWindow::NoReply);
    // The random rate is chosen because it is the one where a seed matters; together with the
    // click this makes two separate changes sent by the window.
    Choose(TFaultWindow::Names[TFaultWindow::NoReply].Rate, QStringLiteral("随机百分比"));
    EXPECT_TRUE(Faults().NoReply.On);
    // No control holds the seed, so settings built from the controls alone would lose it; the
    // window has to carry it over from the engine. The next line checks the seed the device itself
    // reports.
    EXPECT_EQ(Faults().Seed, 7u);
    EXPECT_EQ(Form->Device().FaultSeed(), 7u);
}

// Settings replaced while the window is open (a control command, the end of
// the requests a fault was left on for) show in it, so an edit afterwards
// sends the window's view of what is on, not what was on when it opened;
// the window's own edits are never shown back over what is being typed.
TEST_F(FaultWindowTest, SettingsReplacedElsewhereShowInTheOpenWindow)
{
    ASSERT_TRUE(OpenFaults());
    const char* const edit = TFaultWindow::Names[TFaultWindow::Exception].Functions;
    Toggle(TFaultWindow::Exception);
    // Not a valid list, so the engine keeps the empty one while the field keeps the text. The
    // difference between the two is what the later checks of this field rely on.
    Paste(edit, "3, x");
    QLineEdit* line = Find<QLineEdit>(edit);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->text(), QStringLiteral("3, x")) << "the window's own change leaves the text being typed";

    FaultSettings outside;
    outside.NoReply.On = true;
    // The second argument limits these settings to one request, after which the ones before them
    // return. They replace everything, so Exception goes off and its empty list overwrites the
    // text in the field.
    Form->Device().SetFaults(outside, 1);
    EXPECT_TRUE(Check(TFaultWindow::NoReply)->isChecked());
    EXPECT_FALSE(Check(TFaultWindow::Exception)->isChecked());
    EXPECT_EQ(line->text(), QString());

    // The one request it was on for: the window's own faults come back.
    Form->Device().RequestTaken();
    // RequestTaken used up the one request, and the restored settings reach the boxes without a
    // click.
    EXPECT_FALSE(Faults().NoReply.On);
    EXPECT_FALSE(Check(TFaultWindow::NoReply)->isChecked());
    EXPECT_TRUE(Check(TFaultWindow::Exception)->isChecked());
    EXPECT_EQ(line->text(), QString()) << "the list in force, not the text typed";

    // An edit now starts from what is on: the exception, and the delay.
    Toggle(TFaultWindow::Delay);
    // A click sends the state of all the controls, not just the one clicked. Had the window still
    // shown the outside settings, this edit would have turned NoReply back on and Exception off.
    EXPECT_TRUE(Faults().Delay.On);
    EXPECT_FALSE(Faults().NoReply.On);
    EXPECT_TRUE(Faults().Exception.On);
}

TEST_F(FaultWindowTest, NothingOfTheFaultsIsSaved)
{
    StartOffline();
    // Closing once with no fault ever set gives the file to compare with. The second run starts
    // the same way, so the faults are the only thing that differs.
    CloseWindow();
    const QByteArray clean = ReadIni();
    // Two empty reads would be equal too and prove nothing, so there must be content first.
    ASSERT_FALSE(clean.isEmpty());

    Form.reset();
    ASSERT_TRUE(OpenFaults());
    // Turns on every fault and fills every function list, so a single value that found its way
    // into the file would show as a difference.
    for (int fault = 0; fault < TFaultWindow::FaultCount; ++fault) {
        Toggle(Fault(fault));
        Type(TFaultWindow::Names[fault].Functions, "3");
    }
    Set(TFaultWindow::SpinDelayMs, 700);
    Choose(TFaultWindow::ComboExceptionCode, QStringLiteral("02"));
    // Makes sure the faults really were on when the window closed; otherwise the equal files would
    // say nothing.
    ASSERT_TRUE(Form->Bus.FaultsOn());
    CloseWindow();
    EXPECT_EQ(ReadIni(), clean);

    Form.reset();
    // The file being unchanged is half of it: a form started after a close with every fault on
    // must also come up with none, no warning and empty fields. OpenFaults below keeps this form.
    Start();
    EXPECT_FALSE(Form->Bus.FaultsOn());
    EXPECT_FALSE(Form->LabelFaults->isVisible());
    ASSERT_TRUE(OpenFaults());
    EXPECT_FALSE(Check(TFaultWindow::NoReply)->isChecked());
    EXPECT_TRUE(Find<QLineEdit>(TFaultWindow::Names[TFaultWindow::NoReply].Functions)->text().isEmpty());
}

}  // namespace

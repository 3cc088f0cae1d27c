// TApplication: exceptions leaving event handlers reach the error box, one box
// at a time, and the program carries on.
#include "framework/Application.h"
#include "framework/Exception.h"
#include "support/WaitUntil.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

class ApplicationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(Application(), nullptr);
        Application()->SetErrorBox([this](const QString& message) {
            Shown.push_back(message.toStdString());
            if (WhileOpen)
                WhileOpen();
        });
    }
    void TearDown() override { Application()->SetErrorBox({}); }

    std::vector<std::string> Shown;   // messages the box showed
    std::function<void()> WhileOpen;  // runs while the recorded box is "open"
};

TEST_F(ApplicationTest, ApplicationIsTheRunningTApplication)
{
    EXPECT_EQ(Application(), qobject_cast<TApplication*>(qApp));
}

// Each case throws one kind of exception out of a timer slot; the box shows
// the message of our exceptions, what() of others, nothing for the rest.
TEST_F(ApplicationTest, TimerSlotExceptionReachesTheBoxAndTheProgramCarriesOn)
{
    struct Case {
        const char* Name;
        std::function<void()> Raise;
        QString Expected;
    };
    const Case cases[] = {
        {"Exception", [] { throw EConvertError(QStringLiteral("'12x' is not a valid integer value")); },
         QStringLiteral("'12x' is not a valid integer value")},
        {"Exception, non-Latin text", [] { throw Exception(QStringLiteral("寄存器地址 错误")); },
         QStringLiteral("寄存器地址 错误")},
        {"std::exception", [] { throw std::runtime_error("plain runtime error"); }, QStringLiteral("plain runtime error")},
        {"int", [] { throw 42; }, QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Shown.clear();
        bool carriedOn = false;
        QTimer::singleShot(0, qApp, c.Raise);
        QTimer::singleShot(0, qApp, [&] { carriedOn = true; });
        ASSERT_TRUE(WaitUntil([&] { return !Shown.empty() && carriedOn; }));
        EXPECT_EQ(Shown, std::vector<std::string>{c.Expected.toStdString()});
    }
}

TEST_F(ApplicationTest, ClickHandlerExceptionReachesTheBoxAndTheButtonStillWorks)
{
    QPushButton button("Go");
    int clicks = 0;
    QObject::connect(&button, &QPushButton::clicked, [&] {
        ++clicks;
        if (clicks == 1)
            throw ESerialError(QStringLiteral("COM3 cannot be opened"));
    });
    button.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&button));

    QTest::mouseClick(&button, Qt::LeftButton);
    EXPECT_EQ(Shown, std::vector<std::string>{"COM3 cannot be opened"});

    QTest::mouseClick(&button, Qt::LeftButton);
    EXPECT_EQ(clicks, 2);
    EXPECT_EQ(Shown.size(), 1u);
}

TEST_F(ApplicationTest, ErrorsWhileTheBoxIsOpenAreDropped)
{
    // Raised straight from code running while the box is open.
    WhileOpen = [] { Application()->HandleException(std::make_exception_ptr(Exception("second"))); };
    Application()->HandleException(std::make_exception_ptr(Exception("first")));
    EXPECT_EQ(Shown, std::vector<std::string>{"first"});

    // Timers raising on every tick: the box opened for the first error runs an
    // event loop in which the other timer keeps raising; none of that shows.
    Shown.clear();
    int ticksA = 0;
    int ticksB = 0;
    QTimer tickerA;
    QTimer tickerB;
    QObject::connect(&tickerA, &QTimer::timeout, [&] {
        ++ticksA;
        throw Exception(QStringLiteral("A %1").arg(ticksA));
    });
    QObject::connect(&tickerB, &QTimer::timeout, [&] {
        ++ticksB;
        throw Exception(QStringLiteral("B %1").arg(ticksB));
    });
    int ticksWhileOpen = 0;
    WhileOpen = [&] {
        const int from = ticksA + ticksB;
        WaitUntil([&] { return ticksA + ticksB >= from + 4; });
        ticksWhileOpen = ticksA + ticksB - from;
        tickerA.stop();  // the operator closes the box and stops the polling
        tickerB.stop();
    };
    tickerA.start(1);
    tickerB.start(1);
    ASSERT_TRUE(WaitUntil([&] { return !Shown.empty(); }));
    EXPECT_GE(ticksWhileOpen, 4);
    EXPECT_EQ(Shown.size(), 1u);

    // Both timers run again after raising, and with the box closed errors show again.
    WhileOpen = nullptr;
    Shown.clear();
    const int a = ticksA;
    const int b = ticksB;
    tickerA.start(1);
    tickerB.start(1);
    ASSERT_TRUE(WaitUntil([&] { return ticksA > a + 2 && ticksB > b + 2; }));
    tickerA.stop();
    tickerB.stop();
    EXPECT_GE(Shown.size(), 6u);

    // Once the box is closed, the next error shows again.
    WhileOpen = nullptr;
    Shown.clear();
    Application()->HandleException(std::make_exception_ptr(Exception("after")));
    EXPECT_EQ(Shown, std::vector<std::string>{"after"});
}

TEST_F(ApplicationTest, ErrorFromAnotherThreadIsShownOnTheGuiThread)
{
    QThread* guiThread = QThread::currentThread();
    QThread* shownOn = nullptr;
    WhileOpen = [&] { shownOn = QThread::currentThread(); };
    std::unique_ptr<QThread> worker(
        QThread::create([] { Application()->HandleException(std::make_exception_ptr(Exception("from worker"))); }));
    worker->start();
    ASSERT_TRUE(WaitUntil([&] { return !Shown.empty(); }));
    worker->wait();
    EXPECT_EQ(Shown, std::vector<std::string>{"from worker"});
    EXPECT_EQ(shownOn, guiThread);
}

// The standard box: a modal QMessageBox with the error icon and one OK button.
TEST_F(ApplicationTest, StandardBoxIsAModalErrorMessageBox)
{
    Application()->SetErrorBox({});
    struct Seen {
        bool Found = false;
        QMessageBox::Icon Icon = QMessageBox::NoIcon;
        QString Text, Caption;
        QMessageBox::StandardButtons Buttons;
        bool Modal = false;
        bool ShowingFlag = false;
    } seen;
    int extraCalls = 0;
    QTimer probe;
    QObject::connect(&probe, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || seen.Found)
            return;
        seen = {true,
                box->icon(),
                box->text(),
                box->windowTitle(),
                box->standardButtons(),
                box->isModal(),
                Application()->ErrorBoxShowing()};
        // A second error while this box is open opens no second box.
        Application()->HandleException(std::make_exception_ptr(Exception("second")));
        ++extraCalls;
        EXPECT_EQ(QApplication::activeModalWidget(), box);
        box->button(QMessageBox::Ok)->click();
    });
    probe.start(5);
    // Should the probe never find the box, close it rather than hang the run.
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] {
        if (QWidget* modal = QApplication::activeModalWidget())
            modal->close();
    });
    guard.start(10000);
    Application()->HandleException(std::make_exception_ptr(Exception("Port settings are missing")));
    probe.stop();
    guard.stop();

    ASSERT_TRUE(seen.Found);
    EXPECT_EQ(seen.Icon, QMessageBox::Critical);
    EXPECT_EQ(seen.Text, "Port settings are missing");
    EXPECT_EQ(seen.Caption, TApplication::ErrorBoxCaption());
    EXPECT_EQ(seen.Buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    EXPECT_TRUE(seen.Modal);
    EXPECT_TRUE(seen.ShowingFlag);
    EXPECT_EQ(extraCalls, 1);
    EXPECT_FALSE(Application()->ErrorBoxShowing());
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_TRUE(Shown.empty());
}

}  // namespace

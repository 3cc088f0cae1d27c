// How long the window's longest pieces of work keep a request waiting, with
// the engine lock on as the program turns it on: a thread beside the window
// tries the lock as the port's thread does, every 20 us, and records the
// longest stretch it could not take it. Measured for loading a device file
// of 65 536 holding-register rows (into an empty window, and over those rows,
// the question answered), importing the largest list file into each list,
// and the copy a save takes of 7 full devices (every address of the four
// lists listed) before it writes the file elsewhere.
// Also the whole of each piece of work, so the two can be told apart: what
// the work does outside the lock adds to the second figure, not to the first.
// Wall-clock times over several repetitions; median, minimum and maximum.
#include "app/Unit1.h"
#include "framework/AppPaths.h"
#include "framework/Application.h"
#include "framework/Controls.h"
#include "framework/EngineLock.h"
#include "registers/DeviceFile.h"
#include "slave/DeviceLoad.h"
#include "slave/SlaveBus.h"
#include "support/LargestList.h"
#include "support/ListedDevice.h"

#include <QApplication>
#include <QFile>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int Repetitions = 7;

double MsBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// The longest time the lock was out of reach of another thread while it ran.
class HoldWatch {
public:
    HoldWatch()
        : Watcher([this] {
              EngineLock& lock = EngineLock::Instance();
              Clock::time_point lastFree = Clock::now();
              while (!Stopping) {
                  const Clock::time_point now = Clock::now();
                  if (lock.TryServe()) {
                      lock.EndServe();
                      // A stretch under way when the measuring began counts
                      // from its beginning.
                      const Clock::time_point from = std::max(lastFree, Clock::time_point(Clock::duration(Since)));
                      if (Measuring)
                          Longest = std::max(Longest.load(), MsBetween(from, now));
                      lastFree = Clock::now();
                  }
                  std::this_thread::sleep_for(std::chrono::microseconds(20));
              }
          })
    {}
    ~HoldWatch()
    {
        Stopping = true;
        Watcher.join();
    }
    void Start()
    {
        Longest = 0;
        Since = Clock::now().time_since_epoch().count();
        Measuring = true;
    }
    double Stop()
    {
        // One more free look closes the stretch under way.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        Measuring = false;
        return Longest;
    }

private:
    std::atomic<bool> Stopping{false};
    std::atomic<bool> Measuring{false};
    std::atomic<double> Longest{0};
    std::atomic<Clock::rep> Since{0};
    std::thread Watcher;
};

struct Figures {
    const char* Name;
    std::vector<double> Held, Whole;
};

void PrintOne(const char* name, const char* what, std::vector<double> ms)
{
    std::sort(ms.begin(), ms.end());
    const double median = ms.size() % 2 ? ms[ms.size() / 2] : (ms[ms.size() / 2 - 1] + ms[ms.size() / 2]) / 2;
    std::printf("%-44s %-14s median %8.1f ms   min %8.1f ms   max %8.1f ms\n", name, what, median, ms.front(), ms.back());
}

void Print(const Figures& f)
{
    PrintOne(f.Name, "longest hold", f.Held);
    PrintOne(f.Name, "whole", f.Whole);
    std::fflush(stdout);
}

// Runs work as one event of the window's loop, as a click's handler runs, and
// the loop until the window has caught up.
double AsOneEvent(const std::function<void()>& work)
{
    bool done = false;
    Clock::time_point start, end;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [&] {
            start = Clock::now();
            RunGuarded(work);
            end = Clock::now();
            done = true;
        },
        Qt::QueuedConnection);
    while (!done)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    // Until the window has drawn what the work changed.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
    return MsBetween(start, end);
}

// Answers the question a load over rows puts with Yes once it is up.
void AnswerYes()
{
    auto* timer = new QTimer;
    timer->setInterval(1);
    QObject::connect(timer, &QTimer::timeout, [timer] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || box->objectName() != QString::fromLatin1(QuestionBoxName))
            return;
        timer->deleteLater();
        timer->stop();
        box->button(QMessageBox::Yes)->click();
    });
    timer->start();
}

BusDescription FullDevices(int count)
{
    BusDescription bus;
    bus.Devices.resize(size_t(count));
    for (int i = 0; i < count; ++i) {
        bus.Devices[size_t(i)].DeviceAddress = i + 1;
        for (std::vector<DeviceRow>& rows : bus.Devices[size_t(i)].Rows)
            for (int address = 0; address < 65536; ++address)
                rows.push_back({uint16_t(address), uint16_t(address & 1)});
    }
    return bus;
}

}  // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    TApplication app(argc, argv);
    QTemporaryDir dir;
    OverrideSettingsFolder(dir.path());
    // The window runs without a port: what is measured is the lock.
    ShowMessageOverride = [](const QString&) {};
    app.SetErrorBox([](const QString& text) {
        std::printf("error: %s\n", qUtf8Printable(text));
        std::fflush(stdout);
    });
    const QString device = dir.filePath(QStringLiteral("rows.json"));
    WriteDeviceFile(device, ListedDevice(65536));
    const QString list = dir.filePath(QStringLiteral("list.csv"));
    {
        QFile file(list);
        file.open(QIODevice::WriteOnly);
        file.write(LargestList());
    }

    EngineLock::Instance().TurnOn();
    EngineLock::Instance().Suspend();
    HoldWatch watch;
    Figures empty{"load 65 536 rows into an empty window", {}, {}};
    Figures over{"load 65 536 rows over them", {}, {}};
    Figures imports{"import the largest list file into a list", {}, {}};
    for (int rep = 0; rep < Repetitions; ++rep) {
        std::unique_ptr<TForm1> form;
        AsOneEvent([&] {
            form = std::make_unique<TForm1>();
            form->show();
        });
        for (Figures* f : {&empty, &over}) {
            if (f == &over)
                AnswerYes();
            watch.Start();
            f->Whole.push_back(AsOneEvent([&] { form->LoadDevice(device); }));
            f->Held.push_back(watch.Stop());
        }
        // Into empty lists, as a list file of this size fills one.
        AsOneEvent([&] {
            form = std::make_unique<TForm1>();
            form->show();
        });
        for (int target = 1; target <= 4; ++target) {
            watch.Start();
            imports.Whole.push_back(AsOneEvent([&] {
                form->ImportTarget = target;
                form->ImportCsv(list);
            }));
            imports.Held.push_back(watch.Stop());
        }
        AsOneEvent([&] { form.reset(); });
    }
    // The copy a save takes, as the window's and the control channel's saves
    // take it: one event.
    Figures copy{"the copy of 7 full devices for a save", {}, {}};
    {
        TSlaveBus bus;
        LoadDevices(bus, FullDevices(7));
        for (int rep = 0; rep < Repetitions; ++rep) {
            watch.Start();
            copy.Whole.push_back(AsOneEvent([&] { (void)SnapshotBus(bus); }));
            copy.Held.push_back(watch.Stop());
        }
    }
    Print(empty);
    Print(over);
    Print(imports);
    Print(copy);
    EngineLock::Instance().Resume();
    return 0;
}

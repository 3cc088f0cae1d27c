// Faults set for a number of requests pass: for that many requests they
// strike, then the device's lasting faults come back, started afresh. A save
// taken while they last holds the lasting faults, and a run from it serves as
// the running slave does once they have passed. Each request's fate is drawn
// as a picture: "." answered, "e" an exception reply, "x" no reply.
#include "registers/DeviceFile.h"
#include "slave/ControlChannel.h"
#include "slave/DeviceLoad.h"
#include "slave/SlaveBus.h"
#include "support/FrameHelpers.h"
#include "support/ManualClock.h"
#include "support/RecordingLine.h"

#include "support/WaitUntil.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const QByteArray Read = WithCrc("11 03 00 05 00 01");

// Device 17 on a recording line.
class PassingFaults : public ::testing::Test {
protected:
    PassingFaults()
    {
        Bus.SetLink(&Line);
        Bus.Device(0).SetDeviceAddressText(QStringLiteral("17"));
    }

    // What became of `count` reads, one character each.
    static std::string Reads(TSlaveBus& bus, RecordingLine& line, int count)
    {
        std::string picture;
        for (int i = 0; i < count; ++i) {
            const size_t before = line.Sent.size();
            bus.ProcessRequest(Raw(Read), uint32_t(Read.size()));
            if (line.Sent.size() == before)
                picture += 'x';
            else
                picture += line.Sent.back().rfind("11 83", 0) == 0 ? 'e' : '.';
        }
        return picture;
    }
    std::string Reads(int count) { return Reads(Bus, Line, count); }

    ManualClock Clock;
    RecordingLine Line{Clock};
    TSlaveBus Bus{Clock};
};

FaultSettings NoReply()
{
    FaultSettings settings;
    settings.NoReply.On = true;
    return settings;
}

FaultSettings ExceptionEvery(int nth)
{
    FaultSettings settings;
    settings.Exception.On = true;
    settings.Exception.How = nth > 1 ? FaultRule::Rate::EveryNth : FaultRule::Rate::Every;
    settings.Exception.Nth = nth;
    return settings;
}

// Faults set (lasting with ForRequests 0), then so many reads.
struct Step {
    FaultSettings Faults;
    int ForRequests;
    int Reads;
};

TEST_F(PassingFaults, TheyGiveWayToTheLastingFaults)
{
    struct Case {
        const char* Name;
        std::vector<Step> Steps;
        std::string Picture;
    };
    const Case cases[] = {
        {"none lasting: after them the device answers", {{NoReply(), 3, 6}}, "xxx..."},
        {"a lasting every 2nd comes back counting afresh",
         {{ExceptionEvery(2), 0, 1}, {NoReply(), 2, 6}},
         "."
         "xx"
         ".e.e"},
        {"passing ones on passing ones: the lasting ones still come back",
         {{ExceptionEvery(1), 0, 0}, {NoReply(), 3, 1}, {FaultSettings(), 2, 4}},
         "x"
         ".."
         "ee"},
        {"a lasting change meanwhile ends them",
         {{NoReply(), 5, 1}, {ExceptionEvery(1), 0, 4}},
         "x"
         "eeee"},
        {"a count past the requests taken: they last", {{ExceptionEvery(1), 0, 0}, {NoReply(), 1000, 5}}, "xxxxx"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TSlaveDevice& device = Bus.Device(0);
        device.SetFaults(FaultSettings());
        std::string picture;
        for (const Step& step : c.Steps) {
            device.SetFaults(step.Faults, step.ForRequests);
            picture += Reads(step.Reads);
        }
        EXPECT_EQ(picture, c.Picture);
    }
}

// A delay for one request: that reply goes out after the delay and holds back
// the device's next reply until it has gone; the next is not delayed itself,
// and the request after that is answered at once.
TEST_F(PassingFaults, ADelayForOneRequestHoldsOnlyItsOwnReplyAndTheOneBehindIt)
{
    FaultSettings settings;
    settings.Delay.On = true;
    settings.DelayMs = 50;
    Bus.Device(0).SetFaults(settings, 1);
    const uint64_t start = Clock.NowUs();
    EXPECT_EQ(Reads(2), "xx") << "both wait";
    EXPECT_FALSE(Bus.FaultsOn()) << "the delay has passed with its request";
    Clock.AdvanceMs(49);
    EXPECT_TRUE(Line.Sent.empty());
    Clock.AdvanceMs(1);
    ASSERT_EQ(Line.Sent.size(), 2u) << "the second right behind the first";
    EXPECT_EQ(Line.SentAtUs[0] - start, 50000u);
    EXPECT_EQ(Line.SentAtUs[1] - start, 50000u);
    EXPECT_EQ(Reads(1), ".") << "at once";
}

// Through the control channel as a test bench does it: lasting faults that
// draw at random from the device's own seed, faults for three requests with
// a seed of their own, a save after the first of them. The save holds the
// lasting faults and their seed; the running slave, once its two requests
// left have passed, and a slave loaded from the save strike the same
// requests.
TEST_F(PassingFaults, ASaveWhileTheyLastHoldsTheLastingFaultsAndServesAsTheRunDoesNext)
{
    TControlChannel control(Bus);
    std::vector<QByteArray> answers;
    control.Answer = [&answers](uint64_t, const QByteArray& line) { answers.push_back(line); };
    const auto ask = [&](const QByteArray& line) {
        control.Handle(1, line);
        return answers.empty() ? QByteArray() : answers.back();
    };
    Bus.Device(0).Injector().Seed(1234);
    ASSERT_EQ(ask(R"({"cmd": "faults", "device": 17, "faults":
                      {"exception": {"on": true, "rate": "percent", "percent": 50, "code": 6}}})"),
              R"({"ok":true})");
    ASSERT_EQ(ask(R"({"cmd": "faults", "device": 17, "faults": {"noReply": {"on": true}, "seed": 5}, "forRequests": 3})"),
              R"({"ok":true})");
    EXPECT_EQ(Reads(1), "x");

    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("saved.json"));
    const QByteArray save = QJsonDocument(QJsonObject{{"cmd", "save"}, {"path", path}}).toJson(QJsonDocument::Compact);
    // Answered once the file is written, through the event loop.
    const size_t before = answers.size();
    control.Handle(1, save);
    ASSERT_TRUE(WaitUntil([&] { return answers.size() > before; }, 10000));
    ASSERT_EQ(answers.back(), R"({"ok":true})");
    BusDescription saved;
    ASSERT_NO_THROW(saved = ReadDeviceFile(path));
    ASSERT_EQ(saved.Devices.size(), 1u);
    const FaultSettings& faults = saved.Devices[0].Faults;
    EXPECT_FALSE(faults.NoReply.On);
    EXPECT_TRUE(faults.Exception.On);
    EXPECT_EQ(faults.Exception.How, FaultRule::Rate::Percent);
    EXPECT_EQ(faults.Seed, 1234u);

    EXPECT_EQ(Reads(2), "xx") << "the requests left of the three";
    const std::string running = Reads(40);
    RecordingLine otherLine;
    TSlaveBus other;
    other.SetLink(&otherLine);
    LoadDevices(other, saved);
    EXPECT_EQ(Reads(other, otherLine, 40), running);
    EXPECT_NE(running.find('e'), std::string::npos) << running;
    EXPECT_NE(running.find('.'), std::string::npos) << running;
}

}  // namespace

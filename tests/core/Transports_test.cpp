// Two transports on one set of devices: the bus's serial RTU line and a
// double that takes requests from named origins (as a network transport
// does). Each reply reaches its own origin over its own transport, a delay
// on one origin's reply holds back no other, each transport's replies wait
// in its own queue, and each carries the PDUs its wire can. On a clock moved
// by hand.
#include "modbus/FrameCodec.h"
#include "slave/SlaveBus.h"
#include "support/DoubleTransport.h"
#include "support/FrameHelpers.h"
#include "support/ManualClock.h"
#include "support/RecordingLine.h"
#include "support/TwoDeviceBus.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class Transports : public ::testing::Test {
protected:
    Transports()
    {
        LoadTwoDevices(Bus);
        Bus.SetLink(&Line);
        QObject::connect(&Bus, &TSlaveBus::FrameHandled, &Bus,
                         [this](const HandledFrame& frame) { Seen.push_back(frame); });
        QObject::connect(&Bus, &TSlaveBus::ReplySent, &Bus, [this](const SentReply& sent) { Went.push_back(sent); });
    }

    // A request over the serial line, as its reception hands it over.
    void OverRtu(const char* hex)
    {
        const QByteArray frame = WithCrc(hex);
        Bus.ProcessRequest(Raw(frame), uint32_t(frame.size()));
    }
    TSlaveDevice& Device17() { return *Bus.DeviceAt(17); }
    // Delays device 17's replies by ms, for its next `forRequests` requests
    // (0: all of them).
    void Delay17(int ms, int forRequests)
    {
        FaultSettings settings;
        settings.Delay.On = true;
        settings.DelayMs = ms;
        Device17().SetFaults(settings, forRequests);
    }
    std::vector<std::string> At(const QString& origin) const
    {
        std::vector<std::string> pdus;
        if (const auto found = Other.To.find(origin); found != Other.To.end()) {
            for (const auto& delivered : found->second)
                pdus.push_back(delivered.Pdu);
        }
        return pdus;
    }

    ManualClock Clock;
    RecordingLine Line{Clock};
    TSlaveBus Bus{Clock};
    TDoubleTransport Other{Bus.Devices(), Bus.Events(), Clock};
    std::vector<HandledFrame> Seen;
    std::vector<SentReply> Went;
};

TEST_F(Transports, EachRequestIsRoutedByItsUnitAndItsReplyReachesItsOwnOrigin)
{
    Other.Ask("a", 17, Hex("03 00 0A 00 01"));
    OverRtu("11 03 00 0A 00 01");
    Other.Ask("b", 31, Hex("03 00 00 00 01"));  // device 30 at its added address
    Other.Ask("b", 99, Hex("03 00 00 00 01"));  // no device there
    Other.Ask("b", 17, Hex("06 00 0A 00 07"));  // one set of devices: the line reads what b wrote
    OverRtu("11 03 00 0A 00 01");

    EXPECT_EQ(At("a"), std::vector<std::string>{"03 02 04 D2"});
    EXPECT_EQ(At("b"), (std::vector<std::string>{"03 02 00 00", "06 00 0A 00 07"}));
    EXPECT_EQ(Line.Sent,
              (std::vector<std::string>{Spaced(WithCrc("11 03 02 04 D2")), Spaced(WithCrc("11 03 02 00 07"))}));

    struct Expected {
        const char* Transport;
        const char* Origin;
        FrameOutcome Outcome;
        uint8_t ServedBy;
    };
    const Expected expected[] = {
        {"double", "a", FrameOutcome::Answered, 17}, {"rtu", "", FrameOutcome::Answered, 17},
        {"double", "b", FrameOutcome::Answered, 30}, {"double", "b", FrameOutcome::OtherDevice, 0},
        {"double", "b", FrameOutcome::Answered, 17}, {"rtu", "", FrameOutcome::Answered, 17},
    };
    ASSERT_EQ(Seen.size(), std::size(expected));
    for (size_t i = 0; i < Seen.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(Seen[i].Transport, QString::fromLatin1(expected[i].Transport));
        EXPECT_EQ(Seen[i].Origin, QString::fromLatin1(expected[i].Origin));
        EXPECT_EQ(Seen[i].Outcome, expected[i].Outcome);
        EXPECT_EQ(Seen[i].ServedBy, expected[i].ServedBy);
        EXPECT_EQ(Seen[i].Sequence, i + 1) << "one sequence over both transports";
    }
    ASSERT_EQ(Went.size(), 5u);
    EXPECT_EQ(Went[0].Origin, QStringLiteral("a"));
    EXPECT_EQ(Went[0].Sequence, 1u);
    EXPECT_EQ(Went[1].Transport, QStringLiteral("rtu"));
    EXPECT_EQ(Went[1].Sequence, 2u);
}

// Device 17's first request is delayed; each later one shows whose replies
// it waits behind: only those of its own origin on its own transport.
TEST_F(Transports, ADelayOnOneOriginsReplyHoldsBackNoOtherOrigin)
{
    Delay17(500, 1);
    const uint64_t start = Clock.NowUs();
    Other.Ask("a", 17, Hex("03 00 0A 00 01"));  // delayed
    Other.Ask("b", 17, Hex("03 00 0A 00 01"));
    OverRtu("11 03 00 0A 00 01");
    Other.Ask("a", 17, Hex("06 00 0B 00 01"));  // not delayed itself, but behind a's first

    EXPECT_EQ(At("a"), std::vector<std::string>{});
    EXPECT_EQ(At("b"), std::vector<std::string>{"03 02 04 D2"}) << "another origin at once";
    EXPECT_EQ(Line.Sent.size(), 1u) << "another transport at once";
    EXPECT_EQ(Other.RepliesWaiting(), 2);
    EXPECT_EQ(Bus.RepliesWaiting(), 0);
    Clock.AdvanceMs(499);
    EXPECT_EQ(At("a"), std::vector<std::string>{}) << "not before the delay";
    ASSERT_TRUE(Clock.RunDown());
    EXPECT_EQ(At("a"), (std::vector<std::string>{"03 02 04 D2", "06 00 0B 00 01"})) << "in the order asked";
    ASSERT_EQ(Other.To["a"].size(), 2u);
    EXPECT_EQ(Other.To["a"][0].AtUs - start, 500000u);
    EXPECT_EQ(Other.To["a"][1].AtUs - start, 500000u);
}

// The room a device has for replies still waiting is counted per origin: a
// master whose replies are late fills only its own.
TEST_F(Transports, AnOriginWhoseRepliesWaitFillsOnlyItsOwnRoom)
{
    Delay17(100, 0);
    for (int i = 0; i <= TDoubleTransport::MaxRepliesWaiting; ++i)
        Other.Ask("a", 17, Hex("03 00 0A 00 01"));
    Other.Ask("b", 17, Hex("03 00 0A 00 01"));
    OverRtu("11 03 00 0A 00 01");
    ASSERT_EQ(Seen.size(), 5u);
    EXPECT_EQ(Seen[2].Outcome, FrameOutcome::DeviceBusy);
    EXPECT_EQ(Seen[3].Outcome, FrameOutcome::Answered) << "another origin is taken";
    EXPECT_EQ(Seen[4].Outcome, FrameOutcome::Answered) << "so is the serial line";
    ASSERT_TRUE(Clock.RunDown());
    EXPECT_EQ(At("a").size(), 2u);
    EXPECT_EQ(At("b").size(), 1u);
    EXPECT_EQ(Line.Sent.size(), 1u);
}

// A port opened or closed clears the serial line's replies waiting, and
// another transport's still go out at their time.
TEST_F(Transports, AResetOfTheSerialLineClearsOnlyItsOwnRepliesWaiting)
{
    Delay17(100, 0);
    OverRtu("11 03 00 0A 00 01");
    Other.Ask("a", 17, Hex("03 00 0A 00 01"));
    EXPECT_EQ(Bus.RepliesWaiting(), 1);
    EXPECT_EQ(Other.RepliesWaiting(), 1);
    Bus.ResetReception();
    ASSERT_TRUE(Clock.RunDown());
    EXPECT_TRUE(Line.Sent.empty());
    EXPECT_EQ(At("a"), std::vector<std::string>{"03 02 04 D2"});
}

// A Modbus PDU is at most 253 bytes; an RTU reply frame at most 255 (its
// length reaches the serial link as one byte), so a reply PDU there at most
// 252. A diagnostics echo of the longest request is whole where the
// transport carries it, and refused where not.
TEST_F(Transports, TheLongestPduIsEchoedWhereTheTransportCarriesIt)
{
    ProtocolOptions options;
    options.MoreFunctions = true;
    Device17().SetProtocolOptions(options);
    QByteArray pdu = Hex("08 00 00");
    for (int i = 0; pdu.size() < MaxPdu; ++i)
        pdu += char(i);
    ASSERT_EQ(pdu.size(), 253);

    Other.Ask("a", 17, pdu);
    const QByteArray frame = WithCrc(QByteArray(1, char(17)) + pdu);
    ASSERT_EQ(frame.size(), 256);
    Bus.ProcessRequest(Raw(frame), uint32_t(frame.size()));

    EXPECT_EQ(At("a"), std::vector<std::string>{Spaced(pdu)});
    EXPECT_EQ(Line.Sent, std::vector<std::string>{Spaced(WithCrc("11 88 03"))});
}

}  // namespace

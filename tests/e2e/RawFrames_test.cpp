// The simulator process fed frames straight on the wire: the worked examples
// byte for byte, frames of odd lengths, and frames it must not answer. The
// expected replies carry CRCs computed by the test's own bitwise CRC.
#include "RawPort.h"
#include "SlaveProcess.h"
#include "support/FrameHelpers.h"

#include <gtest/gtest.h>

namespace {

// Longer than a tick of the reception timer plus the frame gap: a reply
// that was coming has come by then.
constexpr int SilenceWindowMs = 400;

class RawFrames : public WithSlaveProcess {
protected:
    void SetUp() override
    {
        WithSlaveProcess::SetUp();
        QString error;
        ASSERT_TRUE(Port.Open(Slave->MasterPath(), &error)) << error.toStdString();
    }

    // Sends the request and expects exactly `reply` back.
    void ExpectReply(const QByteArray& request, const QByteArray& reply)
    {
        EXPECT_EQ(Spaced(Port.Exchange(request, reply)), Spaced(reply)) << "request " << Spaced(request);
    }
    // Sends the bytes in one write and expects nothing back; then a good
    // request must still be answered.
    void ExpectNoReply(const QByteArray& bytes)
    {
        Port.Discard();
        ASSERT_TRUE(Port.Write(bytes));
        EXPECT_EQ(Spaced(Port.Listen(SilenceWindowMs)), "") << "sent " << Spaced(bytes);
        ExpectReply(WithCrc("01 04 00 00 00 01"), WithCrc("01 04 02 00 00"));
    }

    RawPort Port;
};

// A function-03 request of `length` bytes: start 0x0100, quantity 1, then
// padding, then the CRC.
QByteArray PaddedRead(int length)
{
    QByteArray frame = Hex("01 03 01 00 00 01");
    frame.append(QByteArray(length - 2 - frame.size(), '\x5A'));
    return WithCrc(frame);
}

TEST_F(RawFrames, WorkedExamplesAreAnsweredByteForByte)
{
    // The first example as it is usually quoted, CRC and all.
    ASSERT_EQ(Spaced(Hex("01 03 00 00 00 0A C5 CD")), Spaced(WithCrc("01 03 00 00 00 0A")));
    ASSERT_EQ(Spaced(Hex("01 81 03 00 51")), Spaced(WithCrc("01 81 03")));

    struct Case {
        const char* name;
        QByteArray request;
        QByteArray reply;
    };
    const Case cases[] = {
        {"ten holding registers at 0", Hex("01 03 00 00 00 0A C5 CD"),
         WithCrc(Hex("01 03 14") + QByteArray(20, '\0'))},
        {"one input register (04)", WithCrc("01 04 00 00 00 01"), WithCrc("01 04 02 00 00")},
        {"coils with quantity 0", WithCrc("01 01 00 00 00 00"), Hex("01 81 03 00 51")},
        {"nine coils: two reply bytes", WithCrc("01 01 00 00 00 09"), WithCrc("01 01 02 00 00")},
        {"one discrete input (02)", WithCrc("01 02 FF FF 00 01"), WithCrc("01 02 01 00")},
        {"a 256-byte request is still read", PaddedRead(256), WithCrc("01 03 02 00 00")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectReply(c.request, c.reply);
    }
}

TEST_F(RawFrames, FramesShorterThanTheirLayoutOrLongerThan256BytesGetException03)
{
    struct Case {
        const char* name;
        QByteArray request;
        const char* reply;  // without CRC
    };
    const Case cases[] = {
        {"address, function, CRC", WithCrc("01 03"), "01 83 03"},
        {"read with one field byte", WithCrc("01 03 00"), "01 83 03"},
        {"read one byte short", WithCrc("01 03 00 00 00"), "01 83 03"},
        {"read coils one byte short", WithCrc("01 01 00 00 00"), "01 81 03"},
        {"write coil without its value", WithCrc("01 05 01 00"), "01 85 03"},
        {"write register one byte short", WithCrc("01 06 01 00 12"), "01 86 03"},
        {"write multiple without byte count", WithCrc("01 10 01 00 00 02"), "01 90 03"},
        {"write multiple short of its last byte", WithCrc("01 10 01 00 00 02 04 00 0A 00"), "01 90 03"},
        {"write 124 registers (257 bytes)", WithCrc(Hex("01 10 01 00 00 7C F8") + QByteArray(248, '\x11')),
         "01 90 03"},
        {"257-byte read", PaddedRead(257), "01 83 03"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectReply(c.request, WithCrc(c.reply));
    }
    // None of the refused writes reached the table.
    ExpectReply(WithCrc("01 03 01 00 00 02"), WithCrc("01 03 04 00 00 00 00"));
    ExpectReply(WithCrc("01 01 01 00 00 01"), WithCrc("01 01 01 00"));
}

TEST_F(RawFrames, UnservedFunctionsGetException01WhateverTheirLength)
{
    struct Case {
        const char* name;
        QByteArray request;
        const char* reply;  // without CRC
    };
    const Case cases[] = {
        {"function 00", WithCrc("01 00"), "01 80 01"},
        {"read exception status (07)", WithCrc("01 07"), "01 87 01"},
        {"report slave id (11)", WithCrc("01 11"), "01 91 01"},
        {"function 41, one byte", WithCrc("01 41 00"), "01 C1 01"},
        {"device identification (2B)", WithCrc("01 2B 0E 01 00"), "01 AB 01"},
        {"diagnostics (08)", WithCrc("01 08 00 00 A5 37"), "01 88 01"},
        {"write multiple coils (0F)", WithCrc("01 0F 00 13 00 0A 02 CD 01"), "01 8F 01"},
        {"mask write register (16)", WithCrc("01 16 00 04 00 F2 00 25"), "01 96 01"},
        {"read/write registers (17)", WithCrc("01 17 00 03 00 06 00 0E 00 03 06 00 FF 00 FF 00 FF"), "01 97 01"},
        {"function 7F, 254 bytes", WithCrc(Hex("01 7F") + QByteArray(250, '\x01')), "01 FF 01"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectReply(c.request, WithCrc(c.reply));
    }
}

TEST_F(RawFrames, FramesForAnotherDeviceOrWithABadCrcAreNotAnswered)
{
    const QByteArray read = WithCrc("01 03 00 00 00 01");
    QByteArray badCrc = read;
    badCrc[7] = char(badCrc[7] ^ 0x01);
    QByteArray swappedCrc = read.left(6);
    swappedCrc.append(read[7]).append(read[6]);
    // Two good frames in one write land in the same tick and are taken as one
    // burst, whose CRC does not check.
    const QByteArray twoFrames = read + WithCrc("01 04 00 00 00 01");
    ASSERT_NE(ReferenceCrc(twoFrames), 0);

    struct Case {
        const char* name;
        QByteArray bytes;
    };
    const Case cases[] = {
        {"bad CRC", badCrc},
        {"CRC bytes swapped", swappedCrc},
        {"device 2", WithCrc("02 03 00 00 00 01")},
        {"broadcast address 0", WithCrc("00 03 00 00 00 01")},
        {"device 0x81 (low bits 1)", WithCrc("81 03 00 00 00 01")},
        {"device 247", WithCrc("F7 03 00 00 00 01")},
        {"device 255", WithCrc("FF 03 00 00 00 01")},
        {"device 2, unserved function", WithCrc("02 07")},
        {"device 2, short frame", WithCrc("02 03")},
        {"three bytes with a good CRC", WithCrc("01")},
        {"two frames in one write", twoFrames},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectNoReply(c.bytes);
    }
}

}  // namespace

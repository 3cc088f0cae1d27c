/*
 * Checks the reading and building of Modbus TCP frames against tables of bytes. The reading test
 * gives ReadMbap whole frames, bytes that stop early and headers that must be refused; the
 * building test compares everything PutMbapFrame writes, header included. FrameOfLength makes the
 * long frames around the largest length the reader takes. A failed row is reported by name and the
 * rows after it still run.
 */
#include "modbus/MbapFrame.h"
#include "support/FrameHelpers.h"

#include <gtest/gtest.h>

namespace {

// A header with the given length field and protocol id 0, then as many bytes
// as the length says: a unit id and a PDU of 03 and filler.
QByteArray FrameOfLength(uint16_t length)
{
    QByteArray frame = Hex("12 34 00 00");
    frame.append(char(length >> 8));
    frame.append(char(length & 0xFF));
    frame.append(char(0x01));
    // The length counts the unit id as well as the PDU, so length - 2 filler bytes follow the
    // function code: 254 gives 1 + 1 + 252. At length 1 the unit id is all there is, and a
    // function code would overrun the count.
    if (length > 1) {
        frame.append(char(0x03));
        frame.append(QByteArray(length - 2, char(0xA5)));
    }
    return frame;
}

TEST(MbapFrame, ReadsTheFrameAtTheStartOfTheBytes)
{
    struct Case {
        const char* name;
        QByteArray bytes;
        MbapStatus status;
        uint16_t transactionId;
        uint8_t unitId;
        QByteArray pdu;
    };
    const QByteArray read3 = Hex("00 01 00 00 00 06 11 03 00 6B 00 03");
    // A bad header is told as soon as the bytes that show it are in: the protocol id after 4
    // bytes, the length after 6. Waiting for the rest would mean NeedMore for a frame that can
    // never be taken. In read3 the length 6 is the unit id and 5 PDU bytes.
    const Case cases[] = {
        {"read 3 holding registers of unit 17", read3, MbapStatus::Frame, 0x0001, 0x11, Hex("03 00 6B 00 03")},
        {"long: the next frame's first bytes follow", read3 + Hex("00 02 00"), MbapStatus::Frame, 0x0001, 0x11,
         Hex("03 00 6B 00 03")},
        {"two frames back to back: the first", read3 + read3, MbapStatus::Frame, 0x0001, 0x11, Hex("03 00 6B 00 03")},
        {"unit id 0", Hex("FF FE 00 00 00 02 00 07"), MbapStatus::Frame, 0xFFFE, 0x00, Hex("07")},
        {"unit id 1", Hex("80 00 00 00 00 02 01 07"), MbapStatus::Frame, 0x8000, 0x01, Hex("07")},
        {"unit id 247", Hex("00 00 00 00 00 02 F7 07"), MbapStatus::Frame, 0x0000, 0xF7, Hex("07")},
        {"unit id 255", Hex("00 FF 00 00 00 02 FF 07"), MbapStatus::Frame, 0x00FF, 0xFF, Hex("07")},
        {"length 254: a 253-byte PDU", FrameOfLength(254), MbapStatus::Frame, 0x1234, 0x01,
         Hex("03") + QByteArray(252, char(0xA5))},
        {"short: nothing yet", QByteArray(), MbapStatus::NeedMore, 0, 0, QByteArray()},
        {"short: 3 bytes of the header", Hex("00 01 00"), MbapStatus::NeedMore, 0, 0, QByteArray()},
        {"short: the header without its unit id", Hex("00 01 00 00 00 06"), MbapStatus::NeedMore, 0, 0, QByteArray()},
        {"short: the last byte of the PDU missing", read3.left(11), MbapStatus::NeedMore, 0, 0, QByteArray()},
        {"short: 253-byte PDU without its last byte", FrameOfLength(254).chopped(1), MbapStatus::NeedMore, 0, 0,
         QByteArray()},
        {"protocol id 1", Hex("00 01 00 01 00 06 11 03 00 6B 00 03"), MbapStatus::WrongProtocol, 0, 0, QByteArray()},
        {"protocol id 0x0100, told before the length", Hex("00 01 01 00"), MbapStatus::WrongProtocol, 0, 0, QByteArray()},
        {"length 0", Hex("00 01 00 00 00 00"), MbapStatus::LengthTooShort, 0, 0, QByteArray()},
        {"length 1: a unit id, no function code", Hex("00 01 00 00 00 01 11"), MbapStatus::LengthTooShort, 0, 0,
         QByteArray()},
        {"length 255: a 254-byte PDU", FrameOfLength(255), MbapStatus::LengthTooLong, 0, 0, QByteArray()},
        {"length 255, told before the unit id", Hex("00 01 00 00 00 FF"), MbapStatus::LengthTooLong, 0, 0, QByteArray()},
        {"length 65535", Hex("00 01 00 00 FF FF 11 03"), MbapStatus::LengthTooLong, 0, 0, QByteArray()},
    };
    for (const Case& c : cases) {
        const MbapRead read = ReadMbap(Raw(c.bytes), size_t(c.bytes.size()));
        EXPECT_EQ(int(read.Status), int(c.status)) << c.name;
        // The zeros and empty PDU in the other rows are fillers; only a whole frame has fields to
        // compare.
        if (read.Status != MbapStatus::Frame)
            continue;
        EXPECT_EQ(read.TransactionId, c.transactionId) << c.name;
        EXPECT_EQ(read.UnitId, c.unitId) << c.name;
        EXPECT_EQ(Spaced(QByteArray(reinterpret_cast<const char*>(read.Pdu), read.PduLength)), Spaced(c.pdu)) << c.name;
        // The length of this frame alone, not of the bytes given: two copies of read3 are 24
        // bytes, and 7 + 5 = 12 is expected, which is where the next frame starts.
        EXPECT_EQ(read.FrameLength, MbapHeaderLength + c.pdu.size()) << c.name;
    }
}

TEST(MbapFrame, BuildsTheReplyWithTheTransactionAndUnitEchoed)
{
    struct Case {
        const char* name;
        uint16_t transactionId;
        uint8_t unitId;
        QByteArray pdu;
        QByteArray frame;
    };
    // The length field is the PDU size plus one for the unit id: 8 bytes give 00 09, and 253 give
    // 254, 00 FE.
    const Case cases[] = {
        {"three registers read", 0x0001, 0x11, Hex("03 06 02 2B 00 00 00 64"),
         Hex("00 01 00 00 00 09 11 03 06 02 2B 00 00 00 64")},
        {"exception 0B of unit 255", 0xABCD, 0xFF, Hex("83 0B"), Hex("AB CD 00 00 00 03 FF 83 0B")},
        {"unit id 0", 0x0100, 0x00, Hex("06 00 01 00 03"), Hex("01 00 00 00 00 06 00 06 00 01 00 03")},
        {"253-byte PDU: length 254", 0xFFFF, 0xF7, QByteArray(253, char(0x5A)),
         Hex("FF FF 00 00 00 FE F7") + QByteArray(253, char(0x5A))},
    };
    for (const Case& c : cases) {
        uint8_t frame[MaxMbapFrame];
        // Only the returned number of bytes is compared, as the rest of the buffer is never set.
        const uint16_t length = PutMbapFrame(frame, c.transactionId, c.unitId, Raw(c.pdu), uint16_t(c.pdu.size()));
        EXPECT_EQ(Spaced(QByteArray(reinterpret_cast<const char*>(frame), length)), Spaced(c.frame)) << c.name;
    }
}

}  // namespace

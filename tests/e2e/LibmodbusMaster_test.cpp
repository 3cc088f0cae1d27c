// The simulator process polled by a libmodbus master: what a real master
// reads, writes and is refused. Each test works on addresses of its own.
#include "ModbusMaster.h"
#include "SlaveProcess.h"
#include "support/FrameHelpers.h"

#include <gtest/gtest.h>
#include <modbus.h>

#include <algorithm>
#include <functional>
#include <memory>

namespace {

using Values = std::vector<uint16_t>;

// Gives each test a master with a 2000 ms response timeout, talking to slave address 1 over the
// path the slave process offers.
class LibmodbusMaster : public WithSlaveProcess {
protected:
    void SetUp() override
    {
        // The base class goes first because the next line already dereferences Slave.
        WithSlaveProcess::SetUp();
        Master = std::make_unique<ModbusMaster>(Slave->MasterPath(), 1, 2000);
        // A fatal failure in SetUp keeps the test body from running, so no test polls through a
        // master that never connected.
        ASSERT_TRUE(Master->Connected()) << Master->Error().toStdString();
    }
    void TearDown() override
    {
        // Reverse order of SetUp: the master closes its end of the line before the base class
        // takes the slave down.
        Master.reset();
        WithSlaveProcess::TearDown();
    }

    std::unique_ptr<ModbusMaster> Master;
};

// Values 0 to 0xFFFF with every bit position used somewhere.
Values Pattern(int count, uint16_t seed)
{
    // The sum is made as int and cut to 16 bits, so it wraps instead of overflowing. Pattern(123,
    // 0x0102) starts 0x0102, 0x8203, 0x0304; with seed 0x7F00 the second value is 0x10001, stored
    // as 0x0001.
    Values values;
    for (int i = 0; i < count; ++i)
        values.push_back(uint16_t(seed + i * 0x0101 + (i % 2 ? 0x8000 : 0)));
    return values;
}

TEST_P(LibmodbusMaster, HoldingRegistersWrittenAreReadBackWithTheirNeighboursUntouched)
{
    struct Case {
        const char* name;
        int start;
        Values values;
        bool single;  // function 06 instead of 16
    };
    // The order matters for the last two: the function 06 case expects address 65534 to be zero
    // still, and the final case then fills 65413 to 65535. The other ranges lie far enough apart
    // that no case writes another's neighbours.
    const Case cases[] = {
        {"one register, function 06", 100, {0xBEEF}, true},
        {"zero written over a value, function 06", 110, {0}, true},
        {"four registers, function 16", 200, {1, 2, 3, 0xFFFF}, false},
        {"123 registers, the most one request may write", 300, Pattern(123, 0x0102), false},
        {"last register, function 06", 65535, {0x8001}, true},
        {"123 registers ending at the last address", 65413, Pattern(123, 0x7F00), false},
    };
    // Gives the zero-writing case something to overwrite; on a register that is zero anyway, a
    // lost write would go unnoticed.
    ASSERT_TRUE(Master->WriteRegister(110, 0x5555).Ok());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int count = int(c.values.size());
        const MasterResult written =
            c.single ? Master->WriteRegister(c.start, c.values[0]) : Master->WriteRegisters(c.start, c.values);
        // A successful write returns the number of registers written, which is 1 for function 06
        // too.
        ASSERT_EQ(written.Rc, count) << ::testing::PrintToString(written);
        EXPECT_EQ(Master->ReadHolding(c.start, count).Values, c.values);

        // One register on each side, where the table has one.
        const int first = c.start > 0 ? c.start - 1 : c.start;
        // The register after the range, capped at the last address. For 65413 with 123 registers
        // the sum is 65536, so this becomes 65535, which belongs to the range itself, and no
        // trailing zero is expected below.
        const int last = std::min(c.start + count, 65535);
        Values around = c.values;
        if (first < c.start)
            around.insert(around.begin(), 0);
        if (last >= c.start + count)
            around.push_back(0);
        // The longest case has 123 values plus two neighbours, 125 in all, exactly what one read
        // may ask for.
        if (int(around.size()) <= MODBUS_MAX_READ_REGISTERS) {
            EXPECT_EQ(Master->ReadHolding(first, last - first + 1).Values, around);
        }
    }
}

TEST_P(LibmodbusMaster, CoilsWrittenOneByOneAreReadBackPackedAcrossByteBoundaries)
{
    // Coils 1000..1017 span three reply bytes.
    for (int address : {1000, 1007, 1008, 1015, 1016})
        ASSERT_TRUE(Master->WriteCoil(address, true).Ok()) << address;
    // Offsets 0 and 7 are the lowest and highest bit of the first reply byte, 8 and 15 those of
    // the second, and 16 the lowest of the third. Reversed bits or swapped bytes would therefore
    // show.
    Values expected(18, 0);
    for (int offset : {0, 7, 8, 15, 16})
        expected[size_t(offset)] = 1;
    EXPECT_EQ(Master->ReadCoils(1000, 18).Values, expected);
    // Coils 1001..1006 are off; the reply byte's two spare bits stay clear
    // although coil 1007 is on (libmodbus would not look at them).
    EXPECT_EQ(Spaced(Master->RawExchange(Hex("01 01 03 E9 00 06"))), Spaced(WithCrc("01 01 01 00")));

    // Coil 1008 shares its reply byte with 1015, which must stay on, as must 1007 in the byte
    // before.
    ASSERT_TRUE(Master->WriteCoil(1008, false).Ok());
    expected[8] = 0;
    EXPECT_EQ(Master->ReadCoils(1000, 18).Values, expected);

    ASSERT_TRUE(Master->WriteCoil(65535, true).Ok());
    EXPECT_EQ(Master->ReadCoils(65534, 2).Values, (Values{0, 1}));
}

TEST_P(LibmodbusMaster, EachFunctionReadsItsOwnTable)
{
    // Coils and holding registers written at 3000..; the discrete inputs and
    // input registers at the same addresses stay as they started, all zero.
    ASSERT_TRUE(Master->WriteCoil(3000, true).Ok());
    // Coils 3000 and 3003 give the pattern 1, 0, 0, 1, which neither the registers written below
    // nor the untouched tables could produce.
    ASSERT_TRUE(Master->WriteCoil(3003, true).Ok());
    ASSERT_TRUE(Master->WriteRegisters(3000, {0x1111, 0x2222, 0x3333}).Ok());
    EXPECT_EQ(Master->ReadCoils(3000, 4).Values, (Values{1, 0, 0, 1}));
    EXPECT_EQ(Master->ReadDiscreteInputs(3000, 4).Values, Values(4, 0));
    EXPECT_EQ(Master->ReadHolding(3000, 3).Values, (Values{0x1111, 0x2222, 0x3333}));
    EXPECT_EQ(Master->ReadInputRegisters(3000, 3).Values, Values(3, 0));

    // The largest reads, at the start and at the end of the tables.
    EXPECT_EQ(Master->ReadDiscreteInputs(0, 2000).Values, Values(2000, 0));
    // 63536 + 2000 and 65411 + 125 both make 65536, so these reads end exactly on address 65535.
    EXPECT_EQ(Master->ReadDiscreteInputs(63536, 2000).Values, Values(2000, 0));
    EXPECT_EQ(Master->ReadInputRegisters(0, 125).Values, Values(125, 0));
    EXPECT_EQ(Master->ReadInputRegisters(65411, 125).Values, Values(125, 0));
}

TEST_P(LibmodbusMaster, RequestsTheSlaveRefusesComeBackAsExceptionsAndChangeNothing)
{
    // What the refused writes would touch, before and after.
    const Values holdingBefore = Master->ReadHolding(65530, 6).Values;
    // A failed read yields no values. Without this check, two failed reads would compare equal at
    // the end and prove nothing.
    ASSERT_EQ(holdingBefore.size(), 6u);
    ASSERT_EQ(Master->ReadCoils(4000, 3).Values, Values(3, 0));

    struct Case {
        const char* name;
        std::function<MasterResult(ModbusMaster&)> call;
        // The errno libmodbus derives from the exception code in the reply: EMBXILFUN for 1,
        // EMBXILADD for 2, EMBXILVAL for 3. A count that libmodbus itself turned down would give
        // EMBMDATA instead.
        int error;
    };
    const Case cases[] = {
        {"read 0 holding registers", [](ModbusMaster& m) { return m.ReadHolding(10, 0); }, EMBXILVAL},
        {"read 0 coils", [](ModbusMaster& m) { return m.ReadCoils(10, 0); }, EMBXILVAL},
        {"read 0 input registers", [](ModbusMaster& m) { return m.ReadInputRegisters(10, 0); }, EMBXILVAL},
        {"read 0 discrete inputs", [](ModbusMaster& m) { return m.ReadDiscreteInputs(10, 0); }, EMBXILVAL},
        {"write 0 registers", [](ModbusMaster& m) { return m.WriteRegisters(10, {}); }, EMBXILVAL},
        {"input registers past 65535", [](ModbusMaster& m) { return m.ReadInputRegisters(65530, 10); }, EMBXILADD},
        {"holding registers past 65535", [](ModbusMaster& m) { return m.ReadHolding(65535, 2); }, EMBXILADD},
        {"discrete inputs past 65535", [](ModbusMaster& m) { return m.ReadDiscreteInputs(65000, 1000); }, EMBXILADD},
        {"coils past 65535", [](ModbusMaster& m) { return m.ReadCoils(65535, 2); }, EMBXILADD},
        {"write registers past 65535",
         [](ModbusMaster& m) {
             // Only the fifth register, 65536, is out of range. The first four exist, so a slave
             // that stored values before checking the whole range would be caught by the final
             // comparison.
             return m.WriteRegisters(65532, {9, 9, 9, 9, 9});
         },
         EMBXILADD},
        {"write multiple coils (15)",
         [](ModbusMaster& m) {
             return m.WriteCoils(4000, {1, 1, 1});
         },
         EMBXILFUN},
        {"report slave id (17)", [](ModbusMaster& m) { return m.ReportSlaveId(); }, EMBXILFUN},
        {"mask write register (22)", [](ModbusMaster& m) { return m.MaskWriteRegister(65530, 0, 0x00FF); }, EMBXILFUN},
        {"write and read registers (23)",
         [](ModbusMaster& m) {
             return m.WriteAndReadRegisters(65530, {7, 7}, 65530, 2);
         },
         EMBXILFUN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const MasterResult result = c.call(*Master);
        EXPECT_EQ(result.Rc, -1) << ::testing::PrintToString(result);
        EXPECT_EQ(result.Errno, c.error) << modbus_strerror(result.Errno);
    }
    // Covers the register writes tried at 65530 and 65532; the coil read after it covers the three
    // coils function 15 tried to switch on.
    EXPECT_EQ(Master->ReadHolding(65530, 6).Values, holdingBefore);
    EXPECT_EQ(Master->ReadCoils(4000, 3).Values, Values(3, 0));
}

// Requests libmodbus would refuse to build, sent raw; the reply is compared
// byte for byte with a frame whose CRC the test computes itself.
TEST_P(LibmodbusMaster, RawRequestsGetExceptionRepliesByteForByte)
{
    struct Case {
        const char* name;
        const char* request;  // without CRC
        const char* reply;    // without CRC
    };
    // An exception reply repeats the function code with bit 0x80 set, followed by the exception
    // code: 03 comes back as 83. The quantities sit one above the limits: 0x7E is 126 registers,
    // 0x07D1 is 2001 bits, 0x7C is 124 registers to write.
    const Case cases[] = {
        {"126 holding registers", "01 03 00 00 00 7E", "01 83 03"},
        {"126 input registers", "01 04 00 00 00 7E", "01 84 03"},
        {"2001 coils", "01 01 00 00 07 D1", "01 81 03"},
        {"2001 discrete inputs", "01 02 00 00 07 D1", "01 82 03"},
        {"65535 coils", "01 01 00 00 FF FF", "01 81 03"},
        {"2001 coils past the end: the quantity is checked first", "01 01 FD E8 07 D1", "01 81 03"},
        {"write 124 registers, byte count 248, no data", "01 10 00 00 00 7C F8", "01 90 03"},
        {"write 2 registers, byte count 3", "01 10 00 00 00 02 03 00 01 00", "01 90 03"},
        {"read exception status (07)", "01 07", "01 87 01"},
        {"report slave id (11)", "01 11", "01 91 01"},
        {"diagnostics (08) with a sub-function", "01 08 00 00 12 34", "01 88 01"},
        {"device identification (2B)", "01 2B 0E 01 00", "01 AB 01"},
        {"function 2B without payload", "01 2B", "01 AB 01"},
        {"function 41 with one byte", "01 41 00", "01 C1 01"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The request goes in without a CRC because libmodbus appends it, while the reply comes
        // back with its CRC. Silence gives an empty array, which fails the comparison.
        EXPECT_EQ(Spaced(Master->RawExchange(Hex(c.request))), Spaced(WithCrc(c.reply)));
    }
}

// Each test above runs once per reception mode, so both modes must give the master the same
// answers.
INSTANTIATE_TEST_SUITE_P(Polled, LibmodbusMaster, ::testing::Values(ReceptionMode::Polled));
INSTANTIATE_TEST_SUITE_P(Bus, LibmodbusMaster, ::testing::Values(ReceptionMode::Bus));

}  // namespace

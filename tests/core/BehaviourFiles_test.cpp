// A row's behaviour in the device file: every kind read, built into a
// device, described and written again as it was; the behaviours that are
// refused, with the place and the field.
#include "registers/DeviceFile.h"
#include "slave/Behaviours.h"
#include "slave/DeviceLoad.h"
#include "slave/SlaveBus.h"
#include "slave/SlaveDevice.h"
#include "support/ManualClock.h"

#include <gtest/gtest.h>

namespace {

// Puts the text of one device's members into a whole version 3 file with a single device. The text
// brings its own keys and brackets but no outer braces, such as "coils": [...], so a caller can
// give one list or several separated by commas.
QByteArray OneDevice(const QByteArray& lists)
{
    return R"({"format": "varnel-device", "version": 3, "devices": [{)" + lists + "}]}";
}

TEST(BehaviourFiles, EveryBehaviourGoesThroughAFileAndADeviceAndComesBack)
{
    // Twenty rows at 100 to 119, one after another and all with the value 1, of which only 110 has
    // a behaviour. Each piece starts with a comma because the text is joined to a list that
    // already has rows in it.
    QByteArray plainRun;
    for (int address = 100; address < 120; ++address)
        plainRun += QByteArray(", {\"address\": ") + QByteArray::number(address) + ", \"value\": 1" +
                    (address == 110 ? R"(, "behaviour": {"kind": "count", "everyMs": 10})" : "") + "}";
    // The raw text leaves the list of holding registers open after address 8. The plain rows and
    // the "]" at the end close it, so the order of the pieces matters.
    const QByteArray text = OneDevice(
        R"("coils": [{"address": 0, "value": 0, "behaviour": {"kind": "toggle", "everyMs": 500}},
                     {"address": 1, "value": 0, "behaviour": {"kind": "follow", "table": "holdingRegisters", "address": 0, "delayMs": 200}}],
           "holdingRegisters": [
             {"address": 0, "value": 0, "behaviour": {"kind": "count", "onRead": true, "step": 1, "min": 0, "max": 9, "wrap": false}},
             {"address": 1, "value": 0, "behaviour": {"kind": "ramp", "everyMs": 100, "min": 0, "max": 1000, "periodMs": 10000, "shape": "triangle"}},
             {"address": 2, "type": "f32", "value": 0, "behaviour": {"kind": "wave", "everyMs": 50, "amplitude": 2.5, "offset": 230, "periodMs": 1000}},
             {"address": 4, "type": "i16", "value": 0, "behaviour": {"kind": "random", "everyMs": 10, "min": -50, "max": 50, "walk": 3, "seed": 42}},
             {"address": 5, "type": "u32", "value": 0, "behaviour": {"kind": "time", "everyMs": 1000, "since": "unix"}},
             {"address": 7, "value": 0, "behaviour": {"kind": "follow", "address": 0, "delayMs": 300, "scale": 0.5, "offset": -1}},
             {"address": 8, "value": 0, "behaviour": {"kind": "random", "everyMs": 3600000, "min": 1, "max": 2}})" +
        plainRun + "]");
    const BusDescription read = ParseDeviceFile(text);
    const DeviceDescription& device = read.Devices[0];
    // The first index is the table and the second the place in its list, not the address. In table
    // 2, place 5 is address 7 and place 6 is address 8, for the f32 at 2 and the u32 at 5 take two
    // registers each. The assertion comes first because Moves is read through on the next line.
    ASSERT_TRUE(device.Rows[0][1].Moves);
    EXPECT_EQ(device.Rows[0][1].Moves->SourceTable, TSlaveDevice::HoldingRegisters);
    ASSERT_TRUE(device.Rows[2][5].Moves);
    EXPECT_EQ(device.Rows[2][5].Moves->SourceTable, TSlaveDevice::HoldingRegisters) << "its own list by default";
    EXPECT_EQ(device.Rows[2][5].Moves->Scale, 0.5);
    EXPECT_FALSE(device.Rows[2][6].Moves->Seed) << "a seed only when given";

    const QByteArray written = DeviceFileText(read);
    // The comma at the end belongs to the check: more keys follow everyMs in what is written,
    // though the text read gave only the kind and everyMs for this row.
    EXPECT_TRUE(written.contains(R"({"address": 110, "value": 1, "behaviour": {"kind": "count", "everyMs": 10,)"))
        << "a moving row stays out of a run";
    // The written text is compared with itself after another reading, not with the text above,
    // whose spacing and left-out keys differ. What is written once must come out the same the
    // second time.
    EXPECT_EQ(DeviceFileText(ParseDeviceFile(written)), written);

    const std::unique_ptr<TSlaveDevice> built = BuildDevice(device);
    const std::vector<MovingRow>& moving = built->Behaviours().Rows();
    // Two coils, seven holding registers and the one at 110 make ten. The coils come first, so
    // place 4 is the third holding register, the f32 at address 2.
    ASSERT_EQ(moving.size(), 10u);
    EXPECT_EQ(moving[4].Format.Type, ValueType::F32) << "a typed row as its type";
    BusDescription described;
    described.Devices = {DescribeDevice(*built)};
    described.Devices[0].Cells[2].clear();  // what the clock moved meanwhile, if it did
    // The seed a random without one drew is kept, as the faults' is.
    std::optional<Behaviour> drawn = device.Rows[2][6].Moves;
    // The 8 is a place among the moving rows, not an address: two coils and six holding registers
    // stand before the random, which happens to be at address 8 as well.
    drawn->Seed = built->Behaviours().SeedInUse(8);
    EXPECT_EQ(described.Devices[0].Rows[2][6].Moves, drawn);
    // The file gave this row no seed but the description has the drawn one. With the row's own
    // behaviour put back, the loop below can compare all rows the same way.
    described.Devices[0].Rows[2][6].Moves = device.Rows[2][6].Moves;
    for (int table = 0; table < DeviceTables; ++table) {
        // Rows are matched by their place, so the description must keep their order and hold at
        // least as many as were read. A row without a behaviour must be without one on both sides.
        for (size_t row = 0; row < device.Rows[table].size(); ++row) {
            EXPECT_EQ(described.Devices[0].Rows[table][row].Moves, device.Rows[table][row].Moves)
                << "table " << table << " row " << row;
        }
    }
}

TEST(BehaviourFiles, ADeviceWithoutBehavioursIsWrittenWithoutTheKey)
{
    const BusDescription read = ParseDeviceFile(OneDevice(R"("holdingRegisters": [{"address": 0, "value": 5}])"));
    // The bare word is looked for in the whole text, so even an empty or null behaviour would fail
    // here.
    EXPECT_FALSE(DeviceFileText(read).contains("behaviour"));
    const std::unique_ptr<TSlaveDevice> built = BuildDevice(read.Devices[0]);
    EXPECT_TRUE(built->Behaviours().Rows().empty());
}

// The pause is the line's: devices loaded or added while it holds stand
// still, and move once it is lifted.
TEST(BehaviourFiles, AFileLoadedWhileBehavioursArePausedStaysPaused)
{
    ManualClock clock;
    TSlaveBus bus(clock);
    // The pause comes before both the load and the added device, for the test is about devices
    // that arrive while it holds.
    bus.SetBehavioursPaused(true);
    LoadDevices(
        bus, ParseDeviceFile(OneDevice(
                 R"("holdingRegisters": [{"address": 0, "value": 5, "behaviour": {"kind": "count", "everyMs": 100}}])")));
    // This device comes after the loaded one, which is device 0 and the one whose register is read
    // below.
    TSlaveDevice* added = bus.AddDevice();
    ASSERT_NE(added, nullptr);
    EXPECT_TRUE(bus.Device(0).Behaviours().Paused());
    EXPECT_TRUE(added->Behaviours().Paused());
    // Ten periods of 100 ms pass, so a behaviour that did not take over the pause would have
    // counted from 5 to 15.
    clock.AdvanceMs(1000);
    EXPECT_EQ(bus.Device(0).Bank().HoldingRegs[0], 5) << "a loaded behaviour waits for the resume";
    bus.SetBehavioursPaused(false);
    clock.AdvanceMs(100);
    // One period after the resume gives one step, 5 to 6. The ten periods of the pause are not
    // made up for.
    EXPECT_EQ(bus.Device(0).Bank().HoldingRegs[0], 6);
    EXPECT_FALSE(added->Behaviours().Paused());
}

TEST(BehaviourFiles, BadBehavioursAreRefusedWithTheirPlaceAndField)
{
    // Place is compared with the end of the place reported and Reason with the beginning of the
    // reason reported, so a case gives only the part that matters to it.
    struct Case {
        const char* Name;
        QByteArray Lists;
        const char* Place;
        const char* Reason;
    };
    // The field follows the word "behaviour" once; the reason follows the field.
    const Case cases[] = {
        {"a period of 0",
         R"("holdingRegisters": [{"address": 3, "value": 0, "behaviour": {"kind": "ramp", "periodMs": 0}}])",
         "holdingRegisters row 1, behaviour periodMs", "1 to 86400000"},
        {"every 0 ms", R"("holdingRegisters": [{"address": 3, "value": 0, "behaviour": {"kind": "count", "everyMs": 0}}])",
         "holdingRegisters row 1, behaviour everyMs", "10 to 3600000"},
        {"every few ms as a text",
         R"("holdingRegisters": [{"address": 3, "value": 0, "behaviour": {"kind": "count", "everyMs": "x"}}])",
         "holdingRegisters row 1, behaviour everyMs", ""},
        {"a step as a text",
         R"("holdingRegisters": [{"address": 3, "value": 0, "behaviour": {"kind": "count", "step": "1"}}])",
         "holdingRegisters row 1, behaviour step", "\"1\" is not a number"},
        {"a wrap that is no truth value",
         R"("holdingRegisters": [{"address": 3, "value": 0, "behaviour": {"kind": "count", "wrap": 1}}])",
         "holdingRegisters row 1, behaviour wrap", "1 is not true or false"},
        {"a shape of no name",
         R"("holdingRegisters": [{"address": 3, "value": 0, "behaviour": {"kind": "ramp", "shape": "sine"}}])",
         "holdingRegisters row 1, behaviour shape", "\"sine\" is not one of \"sawtooth\", \"triangle\""},
        {"a minimum above the maximum",
         R"("holdingRegisters": [{"address": 3, "value": 0, "behaviour": {"kind": "random", "min": 2, "max": 1}}])",
         "holdingRegisters row 1, behaviour min", "above max"},
        {"a step that does not fit",
         R"("holdingRegisters": [{"address": 3, "value": 0, "behaviour": {"kind": "count", "step": 0.5}}])",
         "holdingRegisters row 1, behaviour step", "does not fit u16"},
        {"a follow of itself",
         R"("holdingRegisters": [{"address": 3, "value": 0, "behaviour": {"kind": "follow", "address": 3}}])",
         "holdingRegisters row 1, behaviour address", "a row cannot follow itself"},
        {"a loop of follows, named by the row of its first follow",
         R"("holdingRegisters": [{"address": 1, "value": 0},
                                 {"address": 3, "value": 0, "behaviour": {"kind": "follow", "address": 4}},
                                 {"address": 4, "value": 0, "behaviour": {"kind": "follow", "address": 3}}])",
         "holdingRegisters row 2, behaviour address", "the follows of 3 close a loop"},
        {"a toggle of a register", R"("holdingRegisters": [{"address": 3, "value": 0, "behaviour": {"kind": "toggle"}}])",
         "holdingRegisters row 1, behaviour kind", "toggle needs a coil or a discrete input"},
        {"an unknown kind", R"("coils": [{"address": 3, "value": 0, "behaviour": {"kind": "blink"}}])",
         "coils row 1, behaviour kind", "\"blink\" is not count, ramp, wave, random, toggle, time or follow"},
        {"an unknown key", R"("coils": [{"address": 3, "value": 0, "behaviour": {"kind": "toggle", "step": 1}}])",
         "coils row 1, behaviour, key \"step\"", "is not a key of a device file"},
        {"a behaviour on a cell", R"("cells": {"coils": [{"address": 3, "value": 1, "behaviour": {"kind": "toggle"}}]})",
         "cells.coils row 1, behaviour", "only a row of a list may have one"},
        {"both everyMs and onRead",
         R"("coils": [{"address": 3, "value": 0, "behaviour": {"kind": "toggle", "everyMs": 10, "onRead": true}}])",
         "coils row 1, behaviour", "gives both \"everyMs\" and \"onRead\""},
        {"a follow of no table",
         R"("coils": [{"address": 3, "value": 0, "behaviour": {"kind": "follow", "table": "x", "address": 1}}])",
         "coils row 1, behaviour table", "\"x\" is not coils, discreteInputs, holdingRegisters or inputRegisters"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // The failure after the call is reached only when the file was read without an exception.
        // An exception of another type is not caught here and fails the whole test, with the cases
        // after it not run.
        try {
            ParseDeviceFile(OneDevice(c.Lists));
            ADD_FAILURE() << "read";
        } catch (const EDeviceFile& refused) {
            EXPECT_TRUE(refused.Place.endsWith(QLatin1String(c.Place))) << refused.Place.toStdString();
            EXPECT_TRUE(refused.Reason.startsWith(QLatin1String(c.Reason))) << refused.Reason.toStdString();
            // The message is counted as a whole, so the word must not be added a second time when
            // the place, the field and the reason are put together.
            EXPECT_EQ(refused.Message.count(QLatin1String("behaviour")), 1) << refused.Message.toStdString();
        }
    }
}

}  // namespace

// Saves that copy the devices at once and write elsewhere: a file holds the
// devices as they were when it was asked, whatever changes while it is
// written, saves are written in the order asked, and a write that fails is
// told to the one who asked.
#include "registers/DeviceFile.h"
#include "slave/DeviceLoad.h"
#include "slave/DeviceSaves.h"
#include "slave/SlaveBus.h"
#include "support/WaitUntil.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace {

constexpr int HoldingList = 2;

// Two devices; the first lists every holding register (value 1), so that
// its text takes a while to build, the second holds cells no row lists.
BusDescription TwoDevices()
{
    BusDescription bus;
    bus.BusMode = true;
    bus.Devices.resize(2);
    bus.Devices[0].DeviceAddress = 1;
    for (int address = 0; address < TableSize; ++address)
        bus.Devices[0].Rows[HoldingList].push_back({uint16_t(address), 1});
    bus.Devices[1].DeviceAddress = 2;
    bus.Devices[1].Cells[HoldingList] = {{100, {5, 6}}};
    return bus;
}

uint16_t SavedRow(const BusDescription& saved, int device, int address)
{
    return saved.Devices[size_t(device)].Rows[HoldingList][size_t(address)].Value;
}

TEST(DeviceSaves, AFileHoldsTheDevicesAsTheyWereWhenItWasAsked)
{
    QTemporaryDir folder;
    TSlaveBus bus;
    LoadDevices(bus, TwoDevices());
    TDeviceSaves saves;
    std::vector<QString> told;
    const auto tell = [&told](const QString& failure) { told.push_back(failure); };

    const QString first = folder.filePath(QStringLiteral("first.json"));
    const QString second = folder.filePath(QStringLiteral("second.json"));
    saves.Save(first, bus, tell);
    // Changes of both devices right after the copy, while the first file is
    // being written: a master's write of the last row, one of a cell no row
    // lists, and a row added by the operator.
    const uint16_t two = 2, seven = 7;
    bus.Device(0).Store(TSlaveDevice::HoldingRegisters, 65535, &two, 1, ChangeOrigin::Master);
    bus.Device(1).Store(TSlaveDevice::HoldingRegisters, 101, &seven, 1, ChangeOrigin::Master);
    saves.Save(second, bus, tell);
    ASSERT_TRUE(saves.Finish(30000));
    ASSERT_TRUE(WaitUntil([&] { return told.size() == 2; }));
    EXPECT_EQ(told, (std::vector<QString>{QString(), QString()}));

    const BusDescription before = ReadDeviceFile(first);
    ASSERT_EQ(before.Devices.size(), 2u);
    EXPECT_EQ(SavedRow(before, 0, 65535), 1);
    EXPECT_EQ(before.Devices[1].Cells[HoldingList], (std::vector<CellRun>{{100, {5, 6}}}));
    const BusDescription after = ReadDeviceFile(second);
    ASSERT_EQ(after.Devices.size(), 2u);
    EXPECT_EQ(SavedRow(after, 0, 65535), 2);
    EXPECT_EQ(after.Devices[1].Cells[HoldingList], (std::vector<CellRun>{{100, {5, 7}}}));
}

// Saves to one file are written in the order asked: the last asked is what
// the file holds.
TEST(DeviceSaves, SavesToOneFileEndWithTheLastAsked)
{
    QTemporaryDir folder;
    TSlaveBus bus;
    LoadDevices(bus, TwoDevices());
    TDeviceSaves saves;
    const QString path = folder.filePath(QStringLiteral("saved.json"));
    for (uint16_t value = 10; value < 14; ++value) {
        bus.Device(1).Store(TSlaveDevice::HoldingRegisters, 100, &value, 1, ChangeOrigin::Control);
        saves.Save(path, bus, nullptr);
    }
    ASSERT_TRUE(saves.Finish(30000));
    EXPECT_EQ(ReadDeviceFile(path).Devices[1].Cells[HoldingList], (std::vector<CellRun>{{100, {13, 6}}}));
}

// A write that fails is told with the file and the reason; a copy that is
// refused raises at once and writes nothing; a save waited for says either.
TEST(DeviceSaves, AFailureIsToldToWhoAsked)
{
    QTemporaryDir folder;
    TSlaveBus bus;
    LoadDevices(bus, TwoDevices());
    TDeviceSaves saves;
    const QString nowhere = folder.filePath(QStringLiteral("none/saved.json"));
    std::optional<QString> told;
    saves.Save(nowhere, bus, [&told](const QString& failure) { told = failure; });
    ASSERT_TRUE(WaitUntil([&] { return told.has_value(); }, 30000));
    EXPECT_TRUE(told->startsWith(QStringLiteral("Cannot save %1: ").arg(nowhere))) << told->toStdString();
    EXPECT_TRUE(saves.SaveAndWait(nowhere, bus, 30000).startsWith(QStringLiteral("Cannot save ")));
    EXPECT_EQ(saves.SaveAndWait(folder.filePath(QStringLiteral("saved.json")), bus, 30000), QString());

    bus.Device(1).SetDeviceAddressText(QStringLiteral("x"));
    const QString refused = folder.filePath(QStringLiteral("refused.json"));
    EXPECT_THROW(saves.Save(refused, bus, nullptr), EDeviceFile);
    EXPECT_TRUE(saves.Finish(30000));
    EXPECT_FALSE(QFile::exists(refused));
}

}  // namespace

// The engine both hosts build (app/SlaveEngine.h), without a port opened:
// the control channel it opens serves its own bus and goes at Stop with its
// socket, and Stop saves the devices where it is told, or says why not.
#include "app/SlaveEngine.h"
#include "framework/AppPaths.h"
#include "registers/DeviceFile.h"
#include "slave/DeviceLoad.h"
#include "support/ControlClient.h"
#include "support/TwoDeviceBus.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

class EngineFixture : public ::testing::Test {
protected:
    EngineFixture()
    {
        // Set before the engine is built, so that any settings it looks up come from this empty
        // folder and not from the one of whoever runs the tests.
        OverrideSettingsFolder(Dir.path());  // no settings file: the defaults
        Engine = std::make_unique<TSlaveEngine>();
        LoadTwoDevices(Engine->Bus());
    }
    ~EngineFixture() override
    {
        // The engine goes while the override still stands; Dir, a member, is removed only after
        // this body.
        Engine.reset();
        OverrideSettingsFolder(QString());
    }

    QTemporaryDir Dir;
    std::unique_ptr<TSlaveEngine> Engine;
};

}  // namespace

TEST_F(EngineFixture, TheControlChannelServesTheEnginesBusUntilStop)
{
    const QString socket = Dir.filePath(QStringLiteral("control"));
    // OpenControl hands back the reason it failed as text, so comparing with an empty string
    // prints that reason when the check fails.
    ASSERT_EQ(Engine->OpenControl(socket), QString());
    ControlClient client;
    ASSERT_TRUE(client.Connect(socket));
    const QJsonObject status = client.Ask(R"({"cmd": "status"})");
    EXPECT_EQ(status.value(QLatin1String("portOpen")), QJsonValue(false));
    EXPECT_EQ(status.value(QLatin1String("devices")), QJsonValue(QJsonArray{17, 30}));

    EXPECT_EQ(Engine->Stop(QString()), QString());
    EXPECT_FALSE(QFileInfo::exists(socket)) << "the socket goes with the channel";
}

TEST_F(EngineFixture, AControlSocketThatCannotBeMadeIsRefused)
{
    // The socket's parent folder does not exist, so there is nowhere to make it, and the answer
    // must be a text that is not empty.
    EXPECT_NE(Engine->OpenControl(Dir.filePath(QStringLiteral("no such folder/control"))), QString());
}

TEST_F(EngineFixture, StopSavesTheDevicesWhereItIsTold)
{
    const QString socket = Dir.filePath(QStringLiteral("control"));
    ASSERT_EQ(Engine->OpenControl(socket), QString());
    ControlClient client;
    ASSERT_TRUE(client.Connect(socket));
    ASSERT_EQ(client.Ask(R"({"cmd": "set", "device": 30, "table": "holdingRegisters", "address": 7, "values": [4321]})")
                  .value(QLatin1String("ok")),
              QJsonValue(true));

    const QString saved = Dir.filePath(QStringLiteral("saved.json"));
    EXPECT_EQ(Engine->Stop(saved), QString());
    // A second bus reads the file back, so the check covers what was written and not what the
    // engine still holds in memory.
    TSlaveBus again;
    LoadDevices(again, ReadDeviceFile(saved));
    ASSERT_EQ(again.DeviceCount(), 2);
    // Fatal on purpose: the next line dereferences the device.
    ASSERT_NE(again.DeviceAt(30), nullptr);
    EXPECT_EQ(again.DeviceAt(30)->Bank().HoldingRegs[7], 4321) << "the value set before the end is in the file";
}

TEST_F(EngineFixture, AFailedSaveSaysWhy)
{
    const QString target = Dir.filePath(QStringLiteral("no such folder/saved.json"));
    const QString failure = Engine->Stop(target);
    // The message has to name the full path, so that whoever reads it knows which file was not
    // written.
    EXPECT_TRUE(failure.contains(target)) << failure.toStdString();
}

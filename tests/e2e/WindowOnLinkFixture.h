#pragma once
// The real main window in this process, its port on the slave end of a socat
// pair (COM1 in a settings file of the test's own), a libmodbus master on the
// other end. The master's calls run on a thread of their own while the test
// thread keeps the window's event loop running, so that the reception timer
// ticks as it does for the operator. Message boxes and the error box are
// recorded instead of shown.
#include "ModbusMaster.h"
#include "support/SocatPair.h"
#include "app/Unit1.h"
#include "framework/AppPaths.h"
#include "framework/Application.h"
#include "serial/TSeryCommDevice.h"
#include "support/ListRefresh.h"
#include "support/WaitUntil.h"

#include <QFile>
#include <QStringList>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <modbus.h>

#include <chrono>
#include <functional>
#include <future>
#include <initializer_list>
#include <memory>
#include <vector>

template <typename TestBase = ::testing::Test>
class WindowOnLinkFixture : public TestBase {
protected:
    static constexpr int MasterTimeoutMs = 2000;

    void SetUp() override
    {
        ASSERT_TRUE(Dir.isValid());
        ASSERT_TRUE(Pair.Start(Dir.path())) << Pair.Error().toStdString();
        QFile ini(Dir.filePath(QStringLiteral("modbus_cfg.ini")));
        ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
        ini.write("[Main]\r\nPortNo=1\r\nBaud=12\r\n[Ports]\r\nCOM1=" + Pair.SlavePath().toLocal8Bit() + "\r\n");
        ini.close();
        OverrideSettingsFolder(Dir.path());
        ShowMessageOverride = [this](const QString& text) { Messages << text; };
        Application()->SetErrorBox([this](const QString& text) { Errors << text; });

        Form.reset(new TForm1);
        Form->show();
        ASSERT_TRUE(Form->SeryCommDevice1->Active()) << Messages.join(u'\n').toStdString();
        Master = std::make_unique<ModbusMaster>(Pair.MasterPath(), 1, MasterTimeoutMs);
        ASSERT_TRUE(Master->Connected()) << Master->Error().toStdString();
    }
    void TearDown() override
    {
        Master.reset();
        Form.reset();
        ShowMessageOverride = nullptr;
        Application()->SetErrorBox(nullptr);
        OverrideSettingsFolder(QString());
        Pair.Stop();
    }

    // Runs `call` on a thread of its own; this thread keeps the window
    // running until the call is back.
    template <typename Call>
    auto Await(Call call) -> decltype(call())
    {
        auto result = std::async(std::launch::async, call);
        const bool back =
            WaitUntil([&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 20000);
        EXPECT_TRUE(back) << "the call on the master's side did not come back";
        return result.get();  // bounded by the call's own timeouts
    }

    // The master's call; once it is back, the lists have shown what it wrote.
    MasterResult OnMaster(const std::function<MasterResult(ModbusMaster&)>& call)
    {
        ModbusMaster* master = Master.get();
        MasterResult result = Await([master, call] { return call(*master); });
        EXPECT_TRUE(ListsShown(Form->Bus));
        return result;
    }

    // A master call that failed with `error` (libmodbus's errno), or, with
    // error 0, succeeded with `values`.
    static void ExpectMasterResult(const MasterResult& result, int error, const std::vector<uint16_t>& values)
    {
        if (error) {
            EXPECT_EQ(result.Rc, -1) << ::testing::PrintToString(result);
            EXPECT_EQ(result.Errno, error) << modbus_strerror(result.Errno);
        } else {
            EXPECT_TRUE(result.Ok()) << ::testing::PrintToString(result);
            EXPECT_EQ(result.Values, values);
        }
    }

    // A master call and what it must come to, as ExpectMasterResult takes it.
    struct MasterStep {
        const char* name;
        std::function<MasterResult(ModbusMaster&)> call;
        int error;                     // 0: served
        std::vector<uint16_t> values;  // what a served read returns
    };
    // Runs the steps one after the other, each traced by its name.
    void ExpectMasterSteps(std::initializer_list<MasterStep> steps)
    {
        for (const MasterStep& step : steps) {
            SCOPED_TRACE(step.name);
            ExpectMasterResult(OnMaster(step.call), step.error, step.values);
        }
    }

    // Imports CSV text into a table: 1 coils, 2 discrete inputs, 3 holding
    // registers, 4 input registers.
    void Import(int target, const QByteArray& csv)
    {
        const QString path = Dir.filePath(QStringLiteral("rows%1.csv").arg(target));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(csv);
        file.close();
        Form->ImportTarget = target;
        ASSERT_NO_THROW(Form->ImportCsv(path));
    }

    QStringList ValueColumn(TValueListEditor* list) const
    {
        QStringList values;
        for (int position = 1; position <= list->RowCount(); ++position)
            values << list->Cells(1, position);
        return values;
    }

    QTemporaryDir Dir;
    SocatPair Pair;
    QStringList Messages;
    QStringList Errors;
    std::unique_ptr<TForm1> Form;
    std::unique_ptr<ModbusMaster> Master;
};

// The window's language: Qt's own buttons and dialogs in Chinese once its
// translations are installed, and the core's refusals of device files in the
// window's words, tried on messages the core really gives.
#include "app/WindowCaptions.h"
#include "app/WindowLanguage.h"
#include "framework/QuotedText.h"
#include "registers/DeviceFile.h"
#include "slave/DeviceLoad.h"
#include "slave/SlaveBus.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QLibraryInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTranslator>
#include <gtest/gtest.h>

#include <optional>

namespace {

std::optional<EDeviceFile> Refusal(const QByteArray& text)
{
    try {
        ParseDeviceFile(text);
    } catch (const EDeviceFile& refused) {
        return refused;
    }
    return std::nullopt;
}

TEST(WindowLanguage, QtsOwnButtonsReadChinese)
{
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    if (!QFile::exists(QDir(folder).filePath(QStringLiteral("qtbase_zh_CN.qm"))))
        GTEST_SKIP() << "no qtbase_zh_CN.qm in " << folder.toStdString() << " (qt6-translations-l10n)";
    QTranslator* translator = InstallQtChinese(*qApp);
    ASSERT_NE(translator, nullptr);
    QMessageBox question(QMessageBox::Question, QStringLiteral("Varnel"), QStringLiteral("删除设备？"),
                         QMessageBox::Yes | QMessageBox::No);
    EXPECT_EQ(question.button(QMessageBox::Yes)->text(), QStringLiteral("是(&Y)"));
    EXPECT_EQ(question.button(QMessageBox::No)->text(), QStringLiteral("否(&N)"));
    QDialogButtonBox buttons(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    EXPECT_EQ(buttons.button(QDialogButtonBox::Ok)->text(), QStringLiteral("确定"));
    EXPECT_EQ(buttons.button(QDialogButtonBox::Cancel)->text(), QStringLiteral("取消"));
    QFileDialog files;
    files.setOption(QFileDialog::DontUseNativeDialog);
    files.setAcceptMode(QFileDialog::AcceptSave);
    auto* box = files.findChild<QDialogButtonBox*>();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->button(QDialogButtonBox::Save)->text(), QStringLiteral("保存(&S)"));
    QCoreApplication::removeTranslator(translator);
    delete translator;
}

// Places as the core words them, in the window's words. Quoted and bracketed
// text (a key as the file spells it, a device's name) stays as it is.
TEST(WindowLanguage, PlacesInTheWindowsWords)
{
    const struct {
        const char* place;
        const char* shown;
    } cases[] = {
        {"holdingRegisters row 2, value", "保持寄存器 第 2 行, value"},
        {"devices item 2, coils row 1, address", "第 2 个设备, 线圈状态寄存器 第 1 行, address"},
        {"device 17, discreteInputs row 3", "设备 17, 开关状态寄存器 第 3 行"},
        {"device 17 (coils row 1), inputRegisters row 4", "设备 17 (coils row 1), 输入寄存器 第 4 行"},
        {"devices[2].holdingRegisters[3]", "第 2 个设备.保持寄存器[3]"},
        {"devices[2] \"holdingRegisters\", item 5", "第 2 个设备 \"holdingRegisters\", 第 5 项"},
        {"key \"inputRegisters\"", "key \"inputRegisters\""},
        {"the device address", "the device address"},
        {"device 'x1', the device address", "设备 'x1', the device address"},
        {"coilsAndMore row 2x", "coilsAndMore row 2x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.place);
        EXPECT_EQ(WindowPlace(QString::fromUtf8(c.place)).toStdString(), c.shown);
    }
}

// What the core says of real files, shown in the window: the place in the
// window's words, the file name and the reason as they are, even where they
// hold the core's words themselves.
TEST(WindowLanguage, DeviceFileMessagesNameListsByTheirCaptions)
{
    const std::optional<EDeviceFile> oneDevice = Refusal(R"({"format": "varnel-device", "version": 1, "deviceAddress": 3,
                    "holdingRegisters": [{"address": 1, "value": 5}, {"address": 2, "value": 70000}]})");
    ASSERT_TRUE(oneDevice);
    EXPECT_EQ(WindowMessage(*oneDevice).toStdString(), "保持寄存器 第 2 行, value: 70000 is outside 0 to 65535");

    const std::optional<EDeviceFile> secondDevice =
        Refusal(R"({"format": "varnel-device", "version": 2, "devices": [{"deviceAddress": 3},
                    {"deviceAddress": 4, "coils": [{"address": 1, "value": 7}]}]})");
    ASSERT_TRUE(secondDevice);
    const QString shown = WindowMessage(*secondDevice);
    EXPECT_TRUE(shown.contains(QStringLiteral("线圈状态寄存器"))) << shown.toStdString();
    EXPECT_FALSE(shown.contains(QStringLiteral("coils"))) << shown.toStdString();
    EXPECT_FALSE(shown.contains(QStringLiteral("devices item"))) << shown.toStdString();
    EXPECT_TRUE(shown.endsWith(QStringLiteral(": ") + secondDevice->Reason)) << shown.toStdString();

    // A save of two devices names the device; a file whose name holds a list
    // key keeps its name.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString file = dir.filePath(QStringLiteral("holdingRegisters row 1.json"));
    TSlaveBus bus;
    bus.AddDevice();
    bus.Device(1).SetName(QStringLiteral("coils 2"));
    bus.Device(1).Rows(TSlaveDevice::InputRegisters).AppendRow(QStringLiteral("x"), QStringLiteral("1"));
    try {
        SaveDeviceFile(file, bus);
        FAIL() << "saved";
    } catch (const EDeviceFile& refused) {
        EXPECT_EQ(WindowMessage(refused), QStringLiteral("Cannot save %1: 设备 2 (coils 2), 输入寄存器 第 1 行: %2")
                                              .arg(EscapedText(QDir::toNativeSeparators(file)), refused.Reason))
            << refused.Message.toStdString();
    }
    // A device whose address is no number is named by its text.
    bus.Device(1).Rows(TSlaveDevice::InputRegisters).RemoveRow(1);
    bus.Device(1).SetName(QString());
    bus.Device(1).SetDeviceAddressText(QStringLiteral("abc"));
    try {
        SaveDeviceFile(file, bus);
        FAIL() << "saved";
    } catch (const EDeviceFile& refused) {
        EXPECT_TRUE(WindowMessage(refused).contains(QStringLiteral(": 设备 'abc', the device address: ")))
            << WindowMessage(refused).toStdString();
    }
}

TEST(WindowLanguage, DevicesByTheirAddressAndName)
{
    TSlaveBus bus;
    bus.AddDevice();
    EXPECT_EQ(DeviceCaption(bus.Device(1)), QStringLiteral("设备 2"));
    bus.Device(1).SetName(QStringLiteral("meter (3)"));
    EXPECT_EQ(DeviceCaption(bus.Device(1)), QStringLiteral("设备 2 (meter (3))"));
    EXPECT_EQ(WindowListName(0), QStringLiteral("线圈状态寄存器"));
}

}  // namespace

#pragma once
// The real main window in a test: its settings file in a folder of its own,
// message boxes and error boxes recorded instead of shown.
#include "app/SlaveEngine.h"
#include "app/Unit1.h"
#include "framework/AppPaths.h"
#include "framework/Application.h"

#include <QApplication>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <memory>

class WindowFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(Dir.isValid());
        OverrideSettingsFolder(Dir.path());
        ShowMessageOverride = [this](const QString& text) { Messages << text; };
        Application()->SetErrorBox([this](const QString& text) { Errors << text; });
    }
    void TearDown() override
    {
        Form.reset();
        ShowMessageOverride = nullptr;
        TOpenDialog::ExecuteOverride = nullptr;
        TSaveDialog::ExecuteOverride = nullptr;
        Application()->SetErrorBox(nullptr);
        OverrideSettingsFolder(QString());
        OverrideInstalledFolder(QString());
    }

    QString IniPath() const { return Dir.filePath(QStringLiteral("modbus_cfg.ini")); }
    void WriteIni(const QByteArray& text)
    {
        QFile file(IniPath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
    }
    QByteArray ReadIni() const
    {
        QFile file(IniPath());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    void Start()
    {
        Form.reset(new TForm1);
        Form->show();
    }
    // Starts with COM1 mapped to a device that does not exist, so the result
    // never depends on the serial ports of the machine running the test, and
    // makes the window the active one for keys and clicks.
    void StartOffline()
    {
        WriteIni("[Ports]\r\nCOM1=/nonexistent/tty1\r\n");
        Start();
        QApplication::setActiveWindow(Form.get());
    }
    // Closes as a signal does, without the question about unsaved devices
    // (which its own tests answer).
    void CloseWindow()
    {
        Form->CloseWithoutQuestion();
        EXPECT_FALSE(Form->isVisible());
    }

    // "保存设备" with path chosen in the save dialog. The file is written on
    // the saves' thread: the write is waited for and its outcome, told
    // through the event loop, taken.
    void SaveDeviceTo(const QString& path)
    {
        TSaveDialog::ExecuteOverride = [path](TSaveDialog& dialog) {
            dialog.FileName = path;
            return true;
        };
        QTest::mouseClick(Form->ButtonSaveDevice, Qt::LeftButton);
        TSaveDialog::ExecuteOverride = nullptr;
        ASSERT_TRUE(Form->Engine->Saves().Finish(10000));
        QCoreApplication::processEvents();
    }
    // "载入设备" with path chosen in the open dialog.
    void LoadDeviceFrom(const QString& path)
    {
        TOpenDialog::ExecuteOverride = [path](TOpenDialog& dialog) {
            dialog.FileName = path;
            return true;
        };
        QTest::mouseClick(Form->ButtonLoadDevice, Qt::LeftButton);
        TOpenDialog::ExecuteOverride = nullptr;
    }

    // A CSV text of the registers from `first` to before `end`, each
    // holding 1.
    static QByteArray RowsCsv(int first, int end)
    {
        QByteArray text = "address,value\r\n";
        for (int address = first; address < end; ++address)
            text += QByteArray::number(address) + ",1\r\n";
        return text;
    }
    // Imports csv into the holding registers' list, through a file, as
    // the operator's import does; no error may come of it.
    void ImportHolding(const QByteArray& csv)
    {
        const QString path = Dir.filePath(QStringLiteral("holding.csv"));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(csv);
        file.close();
        Form->ImportTarget = 3;
        Form->ImportCsv(path);
        ASSERT_TRUE(Errors.isEmpty()) << Errors.join(u'\n').toStdString();
    }
    // Types into a cell of the list as the operator does (F2, select all,
    // type), leaving the cell editor open.
    static void TypeInto(TValueListEditor* list, int position, int column, const QString& text)
    {
        list->setFocus();
        list->setCurrentIndex(list->model()->index(position - 1, column));
        QTest::keyClick(list, Qt::Key_F2);
        QLineEdit* editor = list->CellEditor();
        ASSERT_NE(editor, nullptr);
        editor->selectAll();
        QTest::keyClicks(editor, text);
    }

    QTemporaryDir Dir;
    QStringList Messages;
    QStringList Errors;
    std::unique_ptr<TForm1> Form;
};

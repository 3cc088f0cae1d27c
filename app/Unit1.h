#pragma once
// The main window: owner of the register tables, the four list editors, the
// serial component, the activity indicator and the two timers. Every handler
// of the tool is a member; the handlers read their controls, call the engine
// and write back.

#include "framework/Controls.h"
#include "framework/ValueListEditor.h"
#include "modbus/BusReception.h"
#include "modbus/FrameCodec.h"
#include "modbus/FrameReception.h"
#include "modbus/RequestDispatcher.h"
#include "registers/RegisterBank.h"
#include "registers/RegisterRows.h"

#include <QByteArray>
#include <QPointer>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>

class QCheckBox;
class QTimer;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class TSeryCommDevice;
class TTrafficMonitor;

class TForm1 : public QWidget, public FrameSink, public SlaveHost, private ReceptionPort {
    Q_OBJECT
public:
    explicit TForm1(QWidget* owner = nullptr);
    ~TForm1() override;

    // Controls, in their designed order.
    QGroupBox* GroupBox1 = nullptr;
    QPushButton* Button1 = nullptr;
    TSeryCommDevice* SeryCommDevice1 = nullptr;
    QPushButton* Button4 = nullptr;
    QPushButton* Button6 = nullptr;
    QLabel* LabelPort = nullptr;
    QLabel* Label32 = nullptr;
    QGroupBox* GroupBox6 = nullptr;
    TTimer* Timer1 = nullptr;
    QLabel* Label27 = nullptr;
    TValueListEditor* List1 = nullptr;
    QPushButton* ButtonImport01 = nullptr;
    TOpenDialog* OpenDialog1 = nullptr;
    QLineEdit* EditAddr = nullptr;
    QLabel* 设备 = nullptr;
    QGroupBox* GroupBox2 = nullptr;
    TValueListEditor* List3 = nullptr;
    QPushButton* ButtonImport03 = nullptr;
    QCheckBox* CheckBoxAddr_01 = nullptr;
    QCheckBox* CheckBoxAddr_03 = nullptr;
    QCheckBox* CheckBoxValue_03 = nullptr;
    QGroupBox* GroupBox3 = nullptr;
    TValueListEditor* List2 = nullptr;
    QPushButton* ButtonImport02 = nullptr;
    QCheckBox* CheckBoxAddr_02 = nullptr;
    QGroupBox* GroupBox4 = nullptr;
    TValueListEditor* List4 = nullptr;
    QPushButton* ButtonImport04 = nullptr;
    QCheckBox* CheckBoxAddr_04 = nullptr;
    QCheckBox* CheckBoxValue_04 = nullptr;
    QGroupBox* GroupBox5 = nullptr;
    QCheckBox* CheckBoxRegAddr = nullptr;
    QCheckBox* CheckBoxFastReply = nullptr;
    QPushButton* ButtonExport01 = nullptr;  // beside each import button: saves the list
    QPushButton* ButtonExport02 = nullptr;
    QPushButton* ButtonExport03 = nullptr;
    QPushButton* ButtonExport04 = nullptr;
    TSaveDialog* SaveDialog1 = nullptr;
    QPushButton* ButtonMonitor = nullptr;   // "通信监视": opens the traffic monitor
    QPointer<TTrafficMonitor> Monitor;      // null while the monitor is closed
    TShape* ShapeLed = nullptr;
    TTimer* Timer2 = nullptr;

    // Window events.
    void FormCreate(QObject* sender);
    void FormClose(QObject* sender);

    // Serial link.
    void Button1Click(QObject* sender);
    void Button4Click(QObject* sender);
    void Button6Click(QObject* sender);
    void UpdatePortLabel();
    void CommSend(const uint8_t* bytes, uint8_t count) override;
    bool CommReadByte(uint8_t& byte);

    // Frame reception and the request dispatcher.
    void Timer1Timer(QObject* sender);
    void Timer2Timer(QObject* sender);
    uint32_t TickNow() override;
    uint32_t TicksSince(uint32_t stamp);
    void ProcessRequest(const uint8_t* frame, uint32_t length);

    // Bus mode: reception on arrival, frames cut by 3.5 character times.
    void CheckBoxFastReplyClick(QObject* sender);
    void ApplyReceptionMode();
    void BusReceive();
    void UpdateBusSilence();
    void ButtonMonitorClick(QObject* sender);

    // Register tables and their rows.
    RegisterBank Bank;
    uint16_t (&HoldingRegs)[TableSize] = Bank.HoldingRegs;
    uint16_t (&Coils)[TableSize] = Bank.Coils;
    uint16_t (&DiscreteInputs)[TableSize] = Bank.DiscreteInputs;
    uint16_t (&InputRegs)[TableSize] = Bank.InputRegs;
    int32_t CoilRows = 0;
    int32_t HoldingRows = 0;
    int32_t DiscreteRows = 0;
    int32_t InputRegRows = 0;
    int32_t ImportTarget = 0;
    uint8_t ReplyData[ReplyDataSize] = {};

    void SetCoilFromText(const QString& addressText, const QString& valueText);
    void SetDiscreteFromText(const QString& addressText, const QString& valueText);
    void SetHoldingFromText(const QString& addressText, const QString& valueText);
    void SetInputRegFromText(const QString& addressText, const QString& valueText);
    void ShowCoilValue(uint16_t address, uint16_t value) override;
    void ShowDiscreteValue(uint16_t address, uint16_t value);
    void ShowHoldingValue(uint16_t address, uint16_t value) override;
    void ShowInputRegValue(uint16_t address, uint16_t value);
    bool IsCoilListed(uint16_t address) override;
    bool IsDiscreteListed(uint16_t address) override;
    bool IsHoldingListed(uint16_t address) override;
    bool IsInputRegListed(uint16_t address) override;

    // List editors, HEX switches and the CSV import.
    void List1Validate(TValueListEditor* sender, int column, int position, const QString& keyText,
                       const QString& valueText);
    void List2Validate(TValueListEditor* sender, int column, int position, const QString& keyText,
                       const QString& valueText);
    void List3Validate(TValueListEditor* sender, int column, int position, const QString& keyText,
                       const QString& valueText);
    void List4Validate(TValueListEditor* sender, int column, int position, const QString& keyText,
                       const QString& valueText);
    void CheckBoxAddr_01Click(QObject* sender);
    void CheckBoxValue_01Click(QObject* sender);
    void ButtonImport01Click(QObject* sender);
    void ImportCsv(const QString& fileName);
    void ButtonExport01Click(QObject* sender);

    // SlaveHost
    int32_t DeviceAddress() override;
    bool AddressCheckOn() override;

protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    // ReceptionPort
    bool ReadByte(uint8_t& byte) override;
    void WaitForByte(uint32_t timeoutMs) override;
    void Dispatch(const uint8_t* frame, uint16_t length) override;
    void FrameAccepted() override;
    void FrameDropped(const uint8_t* frame, uint16_t length) override;
    void DispatchWatched(const uint8_t* frame, uint16_t length);

    void CreateControls();
    void CreateTableGroup(int column, QGroupBox*& group, const QString& caption, TValueListEditor*& list,
                          QPushButton*& import, QCheckBox*& addressHex, QCheckBox** valueHex);
    void ArrangeControls();

    // Which table, list, count and boxes belong together, decided once.
    struct TableWiring {
        TValueListEditor* List;
        QPushButton* ImportButton;
        QPushButton* ExportButton;
        QCheckBox* AddressHex;
        QCheckBox* ValueHex;  // nullptr for coils and discrete inputs
        int32_t ImportTarget;
        std::unique_ptr<RegisterRowTable> Rows;
    };
    TableWiring Tables[4];  // coils, discrete inputs, holding registers, input registers
    RegisterRowTable& CoilTable() { return *Tables[0].Rows; }
    RegisterRowTable& DiscreteTable() { return *Tables[1].Rows; }
    RegisterRowTable& HoldingTable() { return *Tables[2].Rows; }
    RegisterRowTable& InputRegTable() { return *Tables[3].Rows; }
    TableWiring* WiringOf(QObject* control);

    BusReception Bus{*this};
    QTimer* BusSilence = nullptr;  // ends a frame under way when its silence has passed
    QByteArray* WatchedReply = nullptr;  // while the monitor watches a dispatch: what it sent

    bool Centred = false;
};

extern TForm1* Form1;

#pragma once
// The main window: a view of the engine (app/SlaveEngine.h), whose bus's
// devices own the register tables and the row lists, and which serves them
// on its serial component; and owner of the controls, the activity indicator
// and its timer. The lists and the per-device controls show the selected device.
// The handlers read their controls, call the bus or the selected device and
// write back.

#include "framework/Controls.h"
#include "app/SlaveEngine.h"
#include "framework/ValueListEditor.h"
#include "slave/SerialSlaveRunner.h"
#include "slave/SlaveBus.h"

#include <QPointer>
#include <QWidget>
#include <cstdint>
#include <memory>

struct CommandLine;

class QCheckBox;
class QComboBox;
class QTimer;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class TSeryCommDevice;
class TFaultWindow;
class TTrafficMonitor;
class TUnsavedDevices;

class TForm1 : public QWidget {
    Q_OBJECT
public:
    explicit TForm1(QWidget* owner = nullptr);
    ~TForm1() override;

    // The bus, its serial component and runner, the control channel.
    const std::unique_ptr<TSlaveEngine> Engine;
    // The simulated slaves; the window shows the selected device and drives it.
    TSlaveBus& Bus;
    TSlaveDevice& Device() { return *Selected; }
    // Serves the bus on SeryCommDevice1: the 100 ms poll, open and close.
    TSerialSlaveRunner* const Runner;

    // Controls, in their designed order.
    QGroupBox* GroupBox1 = nullptr;
    QPushButton* Button1 = nullptr;
    TSeryCommDevice* SeryCommDevice1 = nullptr;
    QPushButton* Button4 = nullptr;
    QPushButton* Button6 = nullptr;
    QLabel* LabelPort = nullptr;
    QLabel* Label32 = nullptr;
    QGroupBox* GroupBox6 = nullptr;
    QLabel* Label27 = nullptr;
    TValueListEditor* List1 = nullptr;
    QPushButton* ButtonImport01 = nullptr;
    TOpenDialog* OpenDialog1 = nullptr;
    QLineEdit* EditAddr = nullptr;
    // EditAddr's tooltip while it holds no device address.
    static inline const QString InvalidDeviceAddressTip = QStringLiteral("设备地址应为 1 至 247，现在不应答任何请求");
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
    QPushButton* ButtonMonitor = nullptr;       // "通信监视": opens the traffic monitor
    QPointer<TTrafficMonitor> Monitor;          // null while the monitor is closed
    QPushButton* ButtonFault = nullptr;         // "故障注入": opens the fault window
    QPointer<TFaultWindow> FaultWindow;         // null while the fault window is closed
    QLabel* LabelFaults = nullptr;              // "故障注入中" on the bottom line while a fault is on
    QPushButton* ButtonSlaveOptions = nullptr;  // "从站选项": the protocol additions, in a modal dialog
    TShape* ShapeLed = nullptr;
    TTimer* Timer2 = nullptr;
    QPushButton* ButtonSaveDevice = nullptr;  // "保存设备": the whole device to a device file
    QPushButton* ButtonLoadDevice = nullptr;  // "载入设备": a device file in place of the lists and settings
    TOpenDialog* DeviceOpenDialog = nullptr;
    TSaveDialog* DeviceSaveDialog = nullptr;
    // The device selector. "添加设备" sits on the bottom line; the row above
    // the lists shows only while there are several devices.
    QPushButton* ButtonAddDevice = nullptr;     // "添加设备": a device at the lowest free address
    QLabel* LabelDevice = nullptr;              // "设备"
    QComboBox* ComboDevice = nullptr;           // each device's address and name
    QLabel* LabelDeviceName = nullptr;          // "名称"
    QLineEdit* EditDeviceName = nullptr;        // the selected device's name
    QPushButton* ButtonDeleteDevice = nullptr;  // "删除设备"

    // Window events.
    void FormCreate(QObject* sender);
    void FormClose(QObject* sender);

    // Serial link.
    void Button1Click(QObject* sender);
    void Button4Click(QObject* sender);
    void Button6Click(QObject* sender);
    void UpdatePortLabel();

    // The activity indicator's timer. Frame reception and the dispatcher are
    // the engine's: the runner's poll or arrivals, TSlaveBus::ProcessRequest,
    // and the device's listed-address checks and row write-backs.
    void Timer2Timer(QObject* sender);

    // Bus mode: reception on arrival, frames cut by 3.5 character times.
    void CheckBoxFastReplyClick(QObject* sender);
    void ApplyReceptionMode();
    void UpdateBusSilence();
    void ButtonMonitorClick(QObject* sender);
    void ButtonFaultClick(QObject* sender);
    void ButtonSlaveOptionsClick(QObject* sender);

    // The device selector: the lists and the per-device controls show the
    // device chosen. A selection is refused while a list holds a cell that
    // does not validate.
    void ComboDeviceChange(QObject* sender);
    void ButtonAddDeviceClick(QObject* sender);
    void ButtonDeleteDeviceClick(QObject* sender);
    bool SelectDevice(int index);

    // The selected device's register tables.
    uint16_t* HoldingRegs = nullptr;
    uint16_t* Coils = nullptr;
    uint16_t* DiscreteInputs = nullptr;
    uint16_t* InputRegs = nullptr;
    int32_t ImportTarget = 0;

    void SetCoilFromText(const QString& addressText, const QString& valueText);
    void SetDiscreteFromText(const QString& addressText, const QString& valueText);
    void SetHoldingFromText(const QString& addressText, const QString& valueText);
    void SetInputRegFromText(const QString& addressText, const QString& valueText);

    // List editors, HEX switches and the CSV import.
    void List1Validate(TValueListEditor* sender, int column, int position, const QString& keyText,
                       const QString& valueText);
    void List2Validate(TValueListEditor* sender, int column, int position, const QString& keyText,
                       const QString& valueText);
    void List3Validate(TValueListEditor* sender, int column, int position, const QString& keyText,
                       const QString& valueText);
    void List4Validate(TValueListEditor* sender, int column, int position, const QString& keyText,
                       const QString& valueText);
    // The row menu of every list: "自动变化…", and in the holding and input
    // register lists "数据类型", the row's type, and "字序", its word order
    // (for values over several registers). A change the row table refuses
    // goes to the error box and changes nothing.
    void ListRowMenu(TValueListEditor* sender, int position, const QPoint& at);
    static constexpr const char* RowMenuName = "RowMenu";
    void CheckBoxAddr_01Click(QObject* sender);
    void CheckBoxValue_01Click(QObject* sender);
    void ButtonImport01Click(QObject* sender);
    void ImportCsv(const QString& fileName);
    void ButtonExport01Click(QObject* sender);

    // Device files: the four lists with their values and the slave's
    // settings. A file is checked whole before anything changes; a refused
    // one, or a failed save, is reported in a message box naming the file,
    // the place and the reason. Both return whether they did it; a save
    // copies the devices at once and writes the file on the engine's saves'
    // thread (TSlaveEngine::Saves), a failed write reported when it ends.
    void ButtonSaveDeviceClick(QObject* sender);
    void ButtonLoadDeviceClick(QObject* sender);
    enum class SaveWait { No, ForTheWrite };
    bool SaveDevice(const QString& fileName, SaveWait wait = SaveWait::No);
    bool LoadDevice(const QString& fileName);
    // Listens for control commands at path until the window goes (the
    // socket removed then); the reason when it cannot.
    QString OpenControl(const QString& path);
    // TCP listeners beside the port: the command line's, or without any
    // there those of the settings file's [Tcp], with the command line's
    // limits over the file's. The reason a listener of the command line
    // cannot listen (the window does not start then); the problems of the
    // settings file's, which the window starts without, go to fileProblems.
    // The port line names the listeners.
    QString OpenListeners(const CommandLine& options, QStringList& fileProblems);

    // Values that move by themselves (BehaviourHandlers.cpp): "自动变化" in
    // every list's row menu opens the dialog for the row, or for every
    // selected row when it is one of them; a moving row is marked, its
    // tooltip naming the kind; "暂停自动变化" pauses and resumes the
    // behaviours of every device, and shows the control channel's pause.
    QCheckBox* CheckBoxPauseBehaviours = nullptr;
    static constexpr const char* BehaviourItem = "自动变化…";
    void RowBehaviourClick(TValueListEditor* sender, int position);
    void CheckBoxPauseBehavioursClick(QObject* sender);

    // Unsaved changes (UnsavedHandlers.cpp). The title names the device file
    // last saved or loaded, marked while the devices differ from it; closing
    // then asks whether to save them ("保存", "不保存", "取消"), a box named
    // SaveQuestionName. CloseWithoutQuestion closes as a signal does, with
    // nobody there to answer, also while the question or a dialog is open.
    TUnsavedDevices* Unsaved = nullptr;
    static constexpr const char* SaveQuestionName = "SaveQuestionBox";
    void CloseWithoutQuestion();
    // The warning of faults left on names the devices that have them.
    void ShowFaultsOn();

protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    // What the engine reports: the indicator and the traffic monitor.
    void FrameAccepted();
    void MonitorFrame(const HandledFrame& frame);
    void MonitorReply(const SentReply& sent);
    void WireBus();
    void DeviceAddressTyped(const QString& text);
    void DeviceAddressDone();
    void MarkDeviceAddress();
    void ShowSelectedDevice();
    void ShowDeviceChoices();
    void ShowListsOf(TSlaveDevice& device);
    bool CommitLists();

    void CreateControls();
    void CreateBehaviourControls();
    QString BehaviourNote(TValueListEditor* list, int table, int position);
    void CreateDeviceButtons();
    void CreateDeviceSelector();
    void CreateTableGroup(int column, QGroupBox*& group, const QString& caption, TValueListEditor*& list,
                          QPushButton*& import, QCheckBox*& addressHex, QCheckBox** valueHex);
    void ArrangeControls();
    void KeepContentShown(bool deviceRow);

    // Which table, list, count and boxes belong together, decided once.
    struct TableWiring {
        TValueListEditor* List;
        QPushButton* ImportButton;
        QPushButton* ExportButton;
        QCheckBox* AddressHex;
        QCheckBox* ValueHex;  // nullptr for coils and discrete inputs
        int32_t ImportTarget;
        RegisterRowTable* Rows;
    };
    TableWiring Tables[4];  // coils, discrete inputs, holding registers, input registers
    TableWiring* WiringOf(QObject* control);

    TSlaveDevice* Selected = nullptr;
    TKeyValueRows NoRows;  // what the lists show while the devices are replaced
    // Another device's address typed into EditAddr: the device keeps its own.
    QString AddressClash;

    bool Centred = false;

    void WatchOperatorEdits();
    void ShowTitle();
    QString ListenersText;  // the listeners served, as the port line's tooltip and the title name them
    bool MayClose();
    bool SaveBeforeClose();
    bool ClosingUnasked = false;
    void WatchFaultsOn();
};

extern TForm1* Form1;

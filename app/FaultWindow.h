#pragma once
// The fault window: one row for each fault the selected device can commit on purpose,
// with its switch, how often it strikes, the function codes it covers and its
// own parameters. Every change goes to the device at once, whole, and takes
// effect with the next request; nothing is saved, so every start is clean.
//
// It holds no settings of its own: it shows the device's when it opens, and
// again whenever something else replaces them (a control command, the end of
// the requests they were left on for), so it can be closed and opened again
// while the faults stay on, and never sends back settings that are gone. The
// main window only opens it.
//
// A function list that is not one ("3, x") is marked and leaves the rule
// covering the last valid list, so that a half-typed entry never widens a
// fault to every function.

#include "modbus/FaultInjection.h"

#include <QWidget>

#include <cstdint>
#include <vector>

class QCheckBox;
class QComboBox;
class QLineEdit;
class QSpinBox;
class QStackedWidget;
class TSlaveDevice;

class TFaultWindow : public QWidget {
    Q_OBJECT
public:
    TFaultWindow(TSlaveDevice& device, QWidget* owner);

    enum Fault { NoReply, Delay, Exception, Corrupt, Split, Close, FaultCount };

    // Object names of the controls, for tests and scripts.
    struct RowNames {
        const char* Check;      // the fault's switch
        const char* Rate;       // "每次" / "每N次" / "随机百分比"
        const char* Nth;        // N of "每N次"
        const char* Percent;    // the chance of "随机百分比"
        const char* Functions;  // the function codes covered; empty: all
    };
    static constexpr RowNames Names[FaultCount] = {
        {"CheckNoReply", "ComboRateNoReply", "SpinNthNoReply", "SpinPercentNoReply", "EditFunctionsNoReply"},
        {"CheckDelay", "ComboRateDelay", "SpinNthDelay", "SpinPercentDelay", "EditFunctionsDelay"},
        {"CheckException", "ComboRateException", "SpinNthException", "SpinPercentException", "EditFunctionsException"},
        {"CheckCorrupt", "ComboRateCorrupt", "SpinNthCorrupt", "SpinPercentCorrupt", "EditFunctionsCorrupt"},
        {"CheckSplit", "ComboRateSplit", "SpinNthSplit", "SpinPercentSplit", "EditFunctionsSplit"},
        {"CheckClose", "ComboRateClose", "SpinNthClose", "SpinPercentClose", "EditFunctionsClose"},
    };
    static constexpr const char* ComboDelayMode = "ComboDelayMode";  // "固定" / "随机"
    static constexpr const char* SpinDelayMs = "SpinDelayMs";
    static constexpr const char* SpinDelayMinMs = "SpinDelayMinMs";
    static constexpr const char* SpinDelayMaxMs = "SpinDelayMaxMs";
    static constexpr const char* ComboExceptionCode = "ComboExceptionCode";
    static constexpr const char* ComboCorruption = "ComboCorruption";
    static constexpr const char* SpinCutBytes = "SpinCutBytes";
    static constexpr const char* SpinChangedByteAt = "SpinChangedByteAt";
    static constexpr const char* SpinSplitGapMs = "SpinSplitGapMs";
    static constexpr const char* SpinSplitAt = "SpinSplitAt";
    static constexpr const char* ComboCloseWhen = "ComboCloseWhen";  // "应答前" / "应答后"

    // Reads a function list: codes 1 to 255, decimal or 0x hex, apart by
    // commas or blanks; empty text is the empty list (all functions). False
    // when the text is not such a list.
    static bool ParseFunctions(const QString& text, std::vector<uint8_t>& functions);

    // Shows and changes the faults of `device` from now on (another device
    // selected, or the devices replaced by a device file).
    void ShowDevice(TSlaveDevice& device);
    static QString FunctionsText(const std::vector<uint8_t>& functions);

signals:
    // The operator changed a fault in the window (not a control command).
    void FaultsEdited();

private:
    struct Row {
        FaultRule FaultSettings::*Rule;
        QCheckBox* Check = nullptr;
        QComboBox* Rate = nullptr;
        QStackedWidget* RateValue = nullptr;  // nothing, N or the percentage, after Rate
        QSpinBox* Nth = nullptr;
        QSpinBox* Percent = nullptr;
        QLineEdit* Functions = nullptr;
        std::vector<uint8_t> ValidFunctions;  // what the rule covers while the text is invalid
    };

    void CreateRow(Fault fault, const QString& caption, FaultRule FaultSettings::*rule);
    QWidget* CreateParameters(Fault fault);
    void Show(const FaultSettings& settings);
    void ReadFunctions(Row& row);
    void ShowWhatApplies();
    void Apply();

    TSlaveDevice* Device;
    Row Rows[FaultCount];
    QComboBox* DelayMode = nullptr;
    QSpinBox* DelayFixed = nullptr;
    QSpinBox* DelayMin = nullptr;
    QSpinBox* DelayMax = nullptr;
    QComboBox* ExceptionCode = nullptr;
    QComboBox* CorruptHow = nullptr;
    QSpinBox* CutBytes = nullptr;
    QSpinBox* ChangedByteAt = nullptr;
    QSpinBox* SplitGap = nullptr;
    QSpinBox* SplitAt = nullptr;
    QComboBox* CloseAt = nullptr;
    bool Showing = false;            // while the controls are set from the device, their changes go nowhere
    bool Applying = false;           // while the window's own settings go to the device
    QMetaObject::Connection Follow;  // the device's settings replaced -> shown
};

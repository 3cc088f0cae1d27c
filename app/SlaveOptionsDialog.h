#pragma once
// The slave options dialog behind "从站选项": the protocol additions the
// engine serves besides its six functions (see ProtocolOptions.h). It shows
// the settings it is given and hands back what OK accepted; the main window
// applies and saves them. OK with an address list that is not one, or that
// Refusal refuses, says so and leaves the dialog open with what was typed,
// the field marked (red, the reason in its tooltip, the focus in it) until
// it is changed, so nothing half-typed reaches the engine and nothing typed
// is lost.

#include "modbus/ProtocolOptions.h"

#include <QDialog>
#include <QString>

#include <functional>

class QCheckBox;
class QLineEdit;

class TSlaveOptionsDialog : public QDialog {
    Q_OBJECT
public:
    // addressText: the list of more addresses as the operator typed it last.
    TSlaveOptionsDialog(const ProtocolOptions& current, const QString& addressText, QWidget* owner);

    // Object names, for tests and anything else driving the dialog.
    static constexpr const char* DialogName = "SlaveOptionsDialog";
    static constexpr const char* CheckMoreFunctions = "CheckMoreFunctions";  // "扩展功能码"
    static constexpr const char* CheckBroadcast = "CheckBroadcast";          // "广播写入"
    static constexpr const char* EditMoreAddresses = "EditMoreAddresses";    // "附加地址"
    static constexpr const char* ButtonBox = "ButtonBox";                    // OK and Cancel

    // What OK accepted; the settings given until then.
    const ProtocolOptions& Chosen() const { return Options; }
    // The address list as typed, trimmed.
    const QString& AddressText() const { return TypedAddresses; }

    // Asked on OK with a valid list: why the owner refuses the options (an
    // added address another device answers), or empty to take them.
    std::function<QString(const ProtocolOptions& chosen)> Refusal;

private:
    void Ok();
    void MarkAddresses(const QString& refusal);

    QCheckBox* MoreFunctions = nullptr;
    QCheckBox* Broadcast = nullptr;
    QLineEdit* MoreAddresses = nullptr;
    ProtocolOptions Options;
    QString TypedAddresses;
};

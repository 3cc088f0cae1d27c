/*
 * Fills the form from the options it is given and turns it back into options when OK is pressed.
 * Ok() works on a copy that must pass two checks: ParseAddressList for the typed text, then the
 * owner's Refusal for the whole set. Options and TypedAddresses are replaced together after both
 * pass, so Chosen() and AddressText() still return the old pair after a refusal or Cancel.
 */
#include "app/SlaveOptionsDialog.h"

#include "framework/Application.h"
#include "framework/Controls.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QVBoxLayout>

namespace {
const QString AddressHint = QStringLiteral("空 = 无；或列出地址和范围，如 2, 5-8");
}  // namespace

TSlaveOptionsDialog::TSlaveOptionsDialog(const ProtocolOptions& current, const QString& addressText, QWidget* owner)
    : QDialog(owner), Options(current), TypedAddresses(addressText)
{
    setObjectName(QString::fromLatin1(DialogName));
    setWindowTitle(QStringLiteral("从站选项"));

    MoreFunctions = new QCheckBox(QStringLiteral("扩展功能码"), this);
    MoreFunctions->setObjectName(QString::fromLatin1(CheckMoreFunctions));
    MoreFunctions->setToolTip(QStringLiteral("也响应 07H、08H/00、0FH、11H、16H、17H 和 2BH/0EH"));
    MoreFunctions->setChecked(current.MoreFunctions);
    Broadcast = new QCheckBox(QStringLiteral("广播写入"), this);
    Broadcast->setObjectName(QString::fromLatin1(CheckBroadcast));
    Broadcast->setToolTip(QStringLiteral("地址 0 的写请求照做，不应答"));
    Broadcast->setChecked(current.Broadcast);
    MoreAddresses = new QLineEdit(addressText, this);
    MoreAddresses->setObjectName(QString::fromLatin1(EditMoreAddresses));
    MoreAddresses->setPlaceholderText(QStringLiteral("无"));
    MoreAddresses->setToolTip(AddressHint);
    // textEdited reports the operator's typing but not setText, so the mark goes with the first
    // keystroke after a refusal.
    connect(MoreAddresses, &QLineEdit::textEdited, this, [this] { MarkAddresses(QString()); });

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->setObjectName(QString::fromLatin1(ButtonBox));
    // OK leads to Ok() rather than accept(), so the dialog closes only when both checks pass.
    connect(buttons, &QDialogButtonBox::accepted, this, Guarded([this] { Ok(); }));
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto* form = new QFormLayout;
    form->addRow(QStringLiteral("附加地址"), MoreAddresses);
    auto* column = new QVBoxLayout(this);
    column->addWidget(MoreFunctions);
    column->addWidget(Broadcast);
    column->addLayout(form);
    column->addWidget(buttons);
}

void TSlaveOptionsDialog::Ok()
{
    const QString typed = MoreAddresses->text().trimmed();
    std::vector<uint8_t> addresses;
    if (!ParseAddressList(typed, addresses)) {
        // This form of arg() fills every place in one pass, so a "%2" typed into the field is
        // shown as typed and not replaced.
        const QString refusal =
            QStringLiteral("附加地址“%1”无效：地址为 %2 至 %3，用逗号或空格分开，范围写作 5-8")
                .arg(typed, QString::number(int(LowestDeviceAddress)), QString::number(int(HighestDeviceAddress)));
        MarkAddresses(refusal);
        ShowMessage(refusal);
        return;
    }
    // Starting from the options held carries over any field that has no control here.
    ProtocolOptions chosen = Options;
    chosen.MoreFunctions = MoreFunctions->isChecked();
    chosen.Broadcast = Broadcast->isChecked();
    chosen.MoreAddresses = std::move(addresses);
    // Refusal may be unset, and calling an empty std::function throws, so it is tested first;
    // unset counts as no objection.
    if (const QString refusal = Refusal ? Refusal(chosen) : QString(); !refusal.isEmpty()) {
        MarkAddresses(refusal);
        ShowMessage(refusal);
        return;
    }
    Options = std::move(chosen);
    // The text is kept beside the parsed list so that a range such as "5-8" can be shown again as
    // it was written.
    TypedAddresses = typed;
    accept();
}

// A refused list stays marked until the operator changes it; an empty
// refusal takes the mark away.
void TSlaveOptionsDialog::MarkAddresses(const QString& refusal)
{
    MoreAddresses->setStyleSheet(refusal.isEmpty() ? QString() : QStringLiteral("QLineEdit { background: #ffc0c0; }"));
    MoreAddresses->setToolTip(refusal.isEmpty() ? AddressHint : refusal);
    if (!refusal.isEmpty())
        MoreAddresses->setFocus();
}

/*
 * Edits the text form of a register value: a register count and one of two paddings. The
 * constructor sets the controls from the given format, and Chosen() builds the result from the
 * controls when it is called.
 */
#include "app/TextFormatDialog.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QRadioButton>
#include <QSpinBox>
#include <QVBoxLayout>

TTextFormatDialog::TTextFormatDialog(const ValueFormat& current, QWidget* owner) : QDialog(owner), Current(current)
{
    setObjectName(QString::fromLatin1(DialogName));
    setWindowTitle(QStringLiteral("文本"));
    // The count and padding in current are used only if it is text already; a row of another type
    // opens with the defaults.
    const bool text = current.Type == ValueType::Text;

    Registers = new QSpinBox(this);
    Registers->setObjectName(QString::fromLatin1(SpinRegisters));
    // The range comes before the value: a spin box starts with 0 to 99 and would cut a larger
    // value set first.
    Registers->setRange(1, MaxTextRegisters);
    Registers->setValue(text ? current.TextRegisters : DefaultRegisters);
    Registers->setToolTip(QStringLiteral("每个寄存器两个字节，最多 %1 个寄存器").arg(MaxTextRegisters));
    // Both radio buttons have the same parent, which is what makes them exclude each other.
    Nul = new QRadioButton(QStringLiteral("以NUL填充"), this);
    Nul->setObjectName(QString::fromLatin1(RadioNul));
    Space = new QRadioButton(QStringLiteral("以空格填充"), this);
    Space->setObjectName(QString::fromLatin1(RadioSpace));
    (text && current.Pad == TextPad::Space ? Space : Nul)->setChecked(true);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->setObjectName(QString::fromLatin1(ButtonBox));
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto* form = new QFormLayout;
    form->addRow(QStringLiteral("寄存器数"), Registers);
    auto* column = new QVBoxLayout(this);
    column->addLayout(form);
    column->addWidget(Nul);
    column->addWidget(Space);
    column->addWidget(buttons);
}

ValueFormat TTextFormatDialog::Chosen() const
{
    // Starts from the format given, so fields the dialog does not show survive.
    ValueFormat format = Current;
    format.Type = ValueType::Text;
    format.TextRegisters = Registers->value();
    format.Pad = Space->isChecked() ? TextPad::Space : TextPad::Nul;
    return format;
}

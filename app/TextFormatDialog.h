#pragma once
// The dialog behind "文本…" in a register row's menu: how many registers the
// text covers and what fills the registers past its last character. It shows
// the form it is given and hands back what OK accepted, the word order kept.

#include "registers/TypedValue.h"

#include <QDialog>

class QRadioButton;
class QSpinBox;

class TTextFormatDialog : public QDialog {
    Q_OBJECT
public:
    // A row that is not text yet starts at DefaultRegisters, padded with NUL.
    TTextFormatDialog(const ValueFormat& current, QWidget* owner);

    // Object names, for tests and anything else driving the dialog.
    static constexpr const char* DialogName = "TextFormatDialog";
    static constexpr const char* SpinRegisters = "SpinRegisters";  // "寄存器数"
    static constexpr const char* RadioNul = "RadioNul";            // "以NUL填充"
    static constexpr const char* RadioSpace = "RadioSpace";        // "以空格填充"
    static constexpr const char* ButtonBox = "ButtonBox";          // OK and Cancel
    static constexpr int DefaultRegisters = 4;                     // eight characters

    // The text form OK accepted.
    ValueFormat Chosen() const;

private:
    ValueFormat Current;
    QSpinBox* Registers = nullptr;
    QRadioButton* Nul = nullptr;
    QRadioButton* Space = nullptr;
};

#pragma once
// The dialog behind "自动变化" in a row's menu: the kind of value that moves
// by itself (or "无" for none), when it moves (every so many milliseconds,
// or on each read), and the fields of its kind (RowBehaviour.h), for one row
// or for every selected row at once. OK hands the behaviour to Apply; a
// refusal (a text that is no number, or the check's "min: above max") keeps
// the dialog open with the input as typed, the message shown under the
// fields and the field named in it marked and given the focus.

#include "registers/RowBehaviour.h"

#include <QDialog>
#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <optional>

class QCheckBox;
class QComboBox;
class QFormLayout;
class QLabel;
class QLineEdit;

// "计数", "斜坡", "正弦波", "随机", "翻转", "时间", "跟随": how the window names a
// kind.
QString BehaviourCaption(BehaviourKind kind);

class TBehaviourDialog : public QDialog {
    Q_OBJECT
public:
    // For `rows` rows of `table` (0 coils to 3 input registers), starting
    // from `current`, the behaviour of the first of them (none: "无").
    TBehaviourDialog(int table, const std::optional<Behaviour>& current, int rows, QWidget* owner);

    // Tries what OK accepted (none: take the behaviours off); returns the
    // refusal, "field: reason", or empty when it was carried out.
    std::function<QString(const std::optional<Behaviour>& chosen)> Apply;

    // Object names, for tests and anything else driving the dialog; each
    // field's editor is named by its key in a device file ("everyMs", "min",
    // "periodMs" ...).
    static constexpr const char* DialogName = "BehaviourDialog";
    static constexpr const char* ComboKind = "ComboKind";      // "变化方式"
    static constexpr const char* CheckOnRead = "CheckOnRead";  // "每次被读取时变化"
    static constexpr const char* LabelRefusal = "LabelRefusal";
    static constexpr const char* ButtonBox = "ButtonBox";  // OK and Cancel

    // The kinds in the order the box offers them, after "无".
    static const BehaviourKind Kinds[7];

    // The behaviour the fields give, or the refusal of a field that is no
    // number ("min: \"x\" is not a number"); none for "无".
    std::optional<Behaviour> Chosen(QString& refusal) const;

    // The seed a random row without its own draws from, shown in the empty
    // seed field.
    void ShowDrawnSeed(uint32_t seed);

    void accept() override;

private:
    QLineEdit* AddNumber(const char* key, const QString& caption, double value);
    QComboBox* AddChoice(const char* key, const QString& caption, const QStringList& items, int index);
    void ShowFieldsOfKind();
    void MarkRefusal(const QString& message);
    double Number(const char* key, QString& refusal) const;

    int Table;
    QFormLayout* Form = nullptr;
    QComboBox* Kind = nullptr;
    QCheckBox* OnRead = nullptr;
    QComboBox* Shape = nullptr;
    QComboBox* Since = nullptr;
    QComboBox* SourceTable = nullptr;
    QCheckBox* Wrap = nullptr;
    QLabel* Refusal = nullptr;
    std::map<QString, QLineEdit*> Numbers;  // by key
    std::map<QString, QWidget*> Fields;     // every field by key, for the marks
};

// The register operations, the list editors' validate handlers, the row
// menu of the register lists, the HEX switches and the CSV import, as members
// of the main window.
#include "app/TextFormatDialog.h"
#include "app/Unit1.h"
#include "framework/Application.h"
#include "framework/Exception.h"
#include "framework/NumericText.h"
#include "registers/CsvExport.h"
#include "registers/CsvImport.h"
#include "registers/TypedValue.h"

#include <QActionGroup>
#include <QCheckBox>
#include <QMenu>
#include <QPushButton>

namespace {

// The row menu's types, in the order of their width; text asks for its
// registers in a dialog.
struct TypeChoice {
    // Travels as an int in the menu action's data and is cast back when chosen, so the place of an
    // entry in the table carries no meaning.
    ValueType Type;
    const char* Caption;
};
const TypeChoice TypeChoices[] = {
    {ValueType::U16, "u16 (16位无符号)"}, {ValueType::I16, "i16 (16位有符号)"}, {ValueType::U32, "u32 (32位无符号)"},
    {ValueType::I32, "i32 (32位有符号)"}, {ValueType::F32, "f32 (32位浮点)"},   {ValueType::U64, "u64 (64位无符号)"},
    {ValueType::I64, "i64 (64位有符号)"}, {ValueType::F64, "f64 (64位浮点)"},   {ValueType::Text, "文本…"},
};
// Sets only the order of the menu entries; the choice is read back from the action's data, not
// from its position.
constexpr WordOrder OrderChoices[] = {WordOrder::ABCD, WordOrder::CDAB, WordOrder::BADC, WordOrder::DCBA};

// The group is exclusive, Qt's default, so one entry at a time bears the mark. ListRowMenu also
// uses the group to tell which submenu a choice came from.
QAction* AddChoice(QMenu* menu, QActionGroup* group, const QString& caption, bool checked)
{
    QAction* action = menu->addAction(caption);
    action->setCheckable(true);
    action->setChecked(checked);
    group->addAction(action);
    return action;
}

// A fraction typed into a plain register row (a u16 one) is refused as a
// number that is not an integer; the window says what the row needs, as its
// operator reads it. The command line and the files keep the core's words.
template <typename Store>
void StoreRegisterRow(const QString& keyText, const QString& valueText, Store store)
{
    try {
        store();
    } catch (const EConvertError&) {
        int32_t number = 0;
        bool fraction = false;
        valueText.trimmed().toDouble(&fraction);
        if (!fraction || !TryStrToInt(keyText, number) || TryStrToInt(valueText, number))
            throw;
        throw EConvertError(QStringLiteral("“%1”不是整数。寄存器行的数据类型为 f32 或 f64 时才能取小数："
                                           "请右键单击该行，在“数据类型”中选择。")
                                .arg(valueText));
    }
}

}  // namespace

void TForm1::SetCoilFromText(const QString& a, const QString& v)
{
    Device().RowTable(TSlaveDevice::Coils).SetFromText(a, v);
}
void TForm1::SetDiscreteFromText(const QString& a, const QString& v)
{
    Device().RowTable(TSlaveDevice::DiscreteInputs).SetFromText(a, v);
}
void TForm1::SetHoldingFromText(const QString& a, const QString& v)
{
    Device().RowTable(TSlaveDevice::HoldingRegisters).SetFromText(a, v);
}
void TForm1::SetInputRegFromText(const QString& a, const QString& v)
{
    Device().RowTable(TSlaveDevice::InputRegisters).SetFromText(a, v);
}

// The four validate handlers pass on just the texts of address and value; which table is meant
// follows from the handler connected, not from the sender.
void TForm1::List1Validate(TValueListEditor*, int, int, const QString& keyText, const QString& valueText)
{
    SetCoilFromText(keyText, valueText);
}

void TForm1::List2Validate(TValueListEditor*, int, int, const QString& keyText, const QString& valueText)
{
    SetDiscreteFromText(keyText, valueText);
}

void TForm1::List3Validate(TValueListEditor*, int, int, const QString& keyText, const QString& valueText)
{
    StoreRegisterRow(keyText, valueText, [&] { SetHoldingFromText(keyText, valueText); });
}

void TForm1::List4Validate(TValueListEditor*, int, int, const QString& keyText, const QString& valueText)
{
    StoreRegisterRow(keyText, valueText, [&] { SetInputRegFromText(keyText, valueText); });
}

void TForm1::ListRowMenu(TValueListEditor* sender, int position, const QPoint& at)
{
    TableWiring* table = WiringOf(sender);
    uint16_t address = 0;
    if (!table || sender != table->List || !KeyAddress(sender->Cells(TKeyValueRows::KeyColumn, position), address))
        return;
    QMenu menu(this);
    menu.setObjectName(QString::fromLatin1(RowMenuName));
    // Bits have no other form than their own: their menu has the behaviour alone.
    if (!table->ValueHex) {
        QAction* moving = menu.addAction(QString::fromUtf8(BehaviourItem));
        if (menu.exec(at) == moving)
            RowBehaviourClick(sender, position);
        return;
    }
    const ValueFormat current = table->Rows->FormatAt(position);
    QMenu* types = menu.addMenu(QStringLiteral("数据类型"));
    auto* typeGroup = new QActionGroup(types);
    QAction* textChoice = nullptr;
    for (const TypeChoice& choice : TypeChoices) {
        QAction* action = AddChoice(types, typeGroup, QString::fromUtf8(choice.Caption), current.Type == choice.Type);
        action->setData(int(choice.Type));
        if (choice.Type == ValueType::Text)
            textChoice = action;
    }
    QMenu* orders = menu.addMenu(QStringLiteral("字序"));
    auto* orderGroup = new QActionGroup(orders);
    for (const WordOrder order : OrderChoices)
        AddChoice(orders, orderGroup, OrderName(order), current.Order == order)->setData(int(order));
    orders->setEnabled(current.Registers() > 1);  // one register has no order
    menu.addSeparator();
    QAction* moving = menu.addAction(QString::fromUtf8(BehaviourItem));

    QAction* chosen = menu.exec(at);
    if (!chosen)
        return;
    if (chosen == moving) {
        RowBehaviourClick(sender, position);
        return;
    }
    ValueFormat format = current;
    if (chosen == textChoice) {
        TTextFormatDialog dialog(current, this);
        if (dialog.exec() != QDialog::Accepted)
            return;
        format = dialog.Chosen();
    } else if (chosen->actionGroup() == typeGroup) {
        format.Type = ValueType(chosen->data().toInt());
    } else {
        format.Order = WordOrder(chosen->data().toInt());
    }
    // The menu and the dialog ran their own event loops: the row is found
    // again by its address.
    if (const int row = table->Rows->RowOf(address); row != 0 && format != current)
        table->Rows->SetFormat(row, format);
}

// One handler serves the address switches of the tables; a sender that is not the switch of its
// own table is ignored.
void TForm1::CheckBoxAddr_01Click(QObject* sender)
{
    TableWiring* table = WiringOf(sender);
    if (!table || sender != table->AddressHex)
        return;
    const bool hex = table->AddressHex->isChecked();
    // The distance from the start of Tables is the table's number, so Tables must stay in the
    // order of TSlaveDevice::Table: the entry at index 2 stands for Table(2). The device is told
    // as well as the list, so both hold the same form.
    Device().SetKeysInHex(TSlaveDevice::Table(table - Tables), hex);
    table->Rows->SwitchKeyForm(hex);
}

void TForm1::CheckBoxValue_01Click(QObject* sender)
{
    TableWiring* table = WiringOf(sender);
    // Tables without a value switch have a null ValueHex, which must be ruled out before
    // isChecked() is called on it.
    if (!table || !table->ValueHex || sender != table->ValueHex)
        return;
    table->Rows->SwitchValueForm(table->ValueHex->isChecked());
}

// The button leaves its table's target in ImportTarget, where ImportCsv picks it up after the
// dialog. A sender that is no import button keeps the target set before.
void TForm1::ButtonImport01Click(QObject* sender)
{
    if (TableWiring* table = WiringOf(sender); table && sender == table->ImportButton)
        ImportTarget = table->ImportTarget;
    // A cancelled dialog does nothing at all.
    if (!OpenDialog1->Execute())
        return;
    ImportCsv(OpenDialog1->FileName);
}

// Uses the target already in ImportTarget, so that must be set before a direct call.
void TForm1::ImportCsv(const QString& fileName)
{
    // Stays null when no table has the current target, and is handed on like that.
    RegisterRowTable* target = nullptr;
    for (TableWiring& table : Tables) {
        if (table.ImportTarget == ImportTarget)
            target = table.Rows;
    }
    ImportCsvFile(fileName, target);
}

// Exports the rows of the list itself, after the cell being edited has been committed.
void TForm1::ButtonExport01Click(QObject* sender)
{
    TableWiring* table = WiringOf(sender);
    if (!table || sender != table->ExportButton)
        return;
    // A cell still being typed is part of what the operator sees.
    if (!table->List->CommitAndValidate())
        return;
    if (!SaveDialog1->Execute())
        return;
    ExportCsvFile(SaveDialog1->FileName, table->List->Rows());
}

// The register operations, the list editors' validate handlers, the HEX
// switches and the CSV import, as members of the main window.
#include "app/Unit1.h"
#include "registers/CsvExport.h"
#include "registers/CsvImport.h"

#include <QCheckBox>
#include <QPushButton>

void TForm1::SetCoilFromText(const QString& a, const QString& v) { Device().RowTable(TSlaveDevice::Coils).SetFromText(a, v); }
void TForm1::SetDiscreteFromText(const QString& a, const QString& v) { Device().RowTable(TSlaveDevice::DiscreteInputs).SetFromText(a, v); }
void TForm1::SetHoldingFromText(const QString& a, const QString& v) { Device().RowTable(TSlaveDevice::HoldingRegisters).SetFromText(a, v); }
void TForm1::SetInputRegFromText(const QString& a, const QString& v) { Device().RowTable(TSlaveDevice::InputRegisters).SetFromText(a, v); }

void TForm1::ShowCoilValue(uint16_t address, uint16_t value) { Device().RowTable(TSlaveDevice::Coils).ShowValue(address, value); }
void TForm1::ShowDiscreteValue(uint16_t address, uint16_t value) { Device().RowTable(TSlaveDevice::DiscreteInputs).ShowValue(address, value); }
void TForm1::ShowHoldingValue(uint16_t address, uint16_t value) { Device().RowTable(TSlaveDevice::HoldingRegisters).ShowValue(address, value); }
void TForm1::ShowInputRegValue(uint16_t address, uint16_t value) { Device().RowTable(TSlaveDevice::InputRegisters).ShowValue(address, value); }

bool TForm1::IsCoilListed(uint16_t address) { return Device().RowTable(TSlaveDevice::Coils).IsListed(address); }
bool TForm1::IsDiscreteListed(uint16_t address) { return Device().RowTable(TSlaveDevice::DiscreteInputs).IsListed(address); }
bool TForm1::IsHoldingListed(uint16_t address) { return Device().RowTable(TSlaveDevice::HoldingRegisters).IsListed(address); }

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
    SetHoldingFromText(keyText, valueText);
}

void TForm1::List4Validate(TValueListEditor*, int, int, const QString& keyText, const QString& valueText)
{
    SetInputRegFromText(keyText, valueText);
}

void TForm1::CheckBoxAddr_01Click(QObject* sender)
{
    TableWiring* table = WiringOf(sender);
    if (!table || sender != table->AddressHex)
        return;
    const bool hex = table->AddressHex->isChecked();
    Device().SetKeysInHex(TSlaveDevice::Table(table - Tables), hex);
    table->Rows->SwitchKeyForm(hex);
}

void TForm1::CheckBoxValue_01Click(QObject* sender)
{
    TableWiring* table = WiringOf(sender);
    if (!table || !table->ValueHex || sender != table->ValueHex)
        return;
    table->Rows->SwitchValueForm(table->ValueHex->isChecked());
}

void TForm1::ButtonImport01Click(QObject* sender)
{
    if (TableWiring* table = WiringOf(sender); table && sender == table->ImportButton)
        ImportTarget = table->ImportTarget;
    // A cancelled dialog does nothing at all.
    if (!OpenDialog1->Execute())
        return;
    ImportCsv(OpenDialog1->FileName);
}

void TForm1::ImportCsv(const QString& fileName)
{
    RegisterRowTable* target = nullptr;
    for (TableWiring& table : Tables) {
        if (table.ImportTarget == ImportTarget)
            target = table.Rows;
    }
    ImportCsvFile(fileName, target);
}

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

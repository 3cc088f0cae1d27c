#include "slave/SlaveDevice.h"

#include "framework/NumericText.h"

#include <algorithm>
#include <functional>

TSlaveDevice::TSlaveDevice(QObject* parent) : QObject(parent), Cells(std::make_unique<RegisterBank>())
{
    for (int table = 0; table < 4; ++table) {
        List& list = Lists[table];
        list.Rows = std::make_unique<TKeyValueRows>();
        const bool bits = table == Coils || table == DiscreteInputs;
        std::function<bool()> valuesInHex;
        if (!bits)
            valuesInHex = [this, table] { return ValuesHex[table]; };
        list.Operations = std::make_unique<RegisterRowTable>(TableCells(*Cells, table), *list.Rows, ImportedRows[table], bits,
                                                             std::move(valuesInHex));
    }
}

TSlaveDevice::~TSlaveDevice() = default;

void TSlaveDevice::SetDeviceAddressText(const QString& text)
{
    AddressText = text;
    const uint8_t was = Address;
    Address = 0;
    int32_t number = 0;
    if (TryStrToInt(text, number) && number >= LowestDeviceAddress && number <= HighestDeviceAddress)
        Address = uint8_t(number);
    if (Address != was)
        emit AnsweringChanged();
}

std::vector<uint8_t> TSlaveDevice::AnsweredAddresses() const
{
    return Options.AnsweredAddresses(Address);
}

void TSlaveDevice::SetProtocolOptions(const ProtocolOptions& options, const QString& moreAddressesText)
{
    Options = options;
    AddressesText = moreAddressesText.trimmed();
    emit AnsweringChanged();
}

void TSlaveDevice::SetFaults(const FaultSettings& settings, int forRequests)
{
    FaultRequestsLeft = std::max(forRequests, 0);
    if (FaultRequestsLeft == 0)
        Lasting = settings;
    ApplyFaults(settings);
}

void TSlaveDevice::RequestTaken()
{
    if (FaultRequestsLeft > 0 && --FaultRequestsLeft == 0)
        ApplyFaults(Lasting);
}

void TSlaveDevice::ApplyFaults(const FaultSettings& settings)
{
    const bool wasOn = FaultPlan.Active();
    FaultPlan.SetSettings(settings);
    if (FaultPlan.Active() != wasOn)
        emit FaultsChanged(FaultPlan.Active());
    emit FaultSettingsChanged();
}

void TSlaveDevice::Serve(uint8_t address, const uint8_t* pdu, uint32_t length, DispatchResult& result)
{
    SlaveContext slave{Tables(), *this, ReplyData, &Options, &Identity, address};
    DispatchPdu(slave, pdu, length, address == 0, result);
}

DataTables TSlaveDevice::Tables()
{
    return TablesOf(*Cells);
}

bool TSlaveDevice::IsCoilListed(uint16_t address) { return RowTable(Coils).IsListed(address); }
bool TSlaveDevice::IsDiscreteListed(uint16_t address) { return RowTable(DiscreteInputs).IsListed(address); }
bool TSlaveDevice::IsHoldingListed(uint16_t address) { return RowTable(HoldingRegisters).IsListed(address); }
bool TSlaveDevice::IsInputRegListed(uint16_t address) { return RowTable(InputRegisters).IsListed(address); }
void TSlaveDevice::ShowCoilValue(uint16_t address, uint16_t value)
{
    RowTable(Coils).ShowValue(address, value);
    emit CellWritten(Coils, address, value);
}

void TSlaveDevice::ShowHoldingValue(uint16_t address, uint16_t value)
{
    RowTable(HoldingRegisters).ShowValue(address, value);
    emit CellWritten(HoldingRegisters, address, value);
}

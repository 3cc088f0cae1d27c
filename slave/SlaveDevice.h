#pragma once
// TSlaveDevice: one simulated Modbus device. It owns what a device is on its
// own: its address (and the added addresses it answers too), its four
// register tables, what its lists say of them (which addresses imported rows
// list, the form of each typed row, each row's address: TableListing), the
// address check, the protocol additions, the faults it commits on purpose
// with their counts, and its identity. It serves request PDUs; which request
// reaches which device is the line's (LineDevices.h), and how the reply goes
// back is its transport's (Transport.h, RtuTransport.h).
//
// Every change of a cell goes through Store, or for a master's write
// through the dispatcher's write-backs while a request is served, and is
// reported once as a CellChange by CellsChanged: the device, the table, the
// first address, the count and the origin. A master's request is reported
// after it is served, all the cells it wrote in one change. A store that is
// refused changes nothing and reports nothing.
//
// The row lists are models kept beside the tables: views of what the device
// holds. They hear of changes and show them at their next refresh, never
// while a request is served. Everything runs on the thread the device lives
// in.

#include "framework/KeyValueRows.h"
#include "modbus/FaultInjection.h"
#include "modbus/ProtocolOptions.h"
#include "modbus/RequestDispatcher.h"
#include "registers/RegisterBank.h"
#include "registers/RegisterRows.h"

#include <QMetaType>
#include <QObject>
#include <QString>

#include <cstdint>
#include <memory>
#include <vector>

class TSlaveDevice;
class DeviceBehaviours;
class EngineClock;

// A change of cells, as a value: `Count` cells of `Table` from `First`.
struct CellChange {
    TSlaveDevice* Device = nullptr;
    int Table = 0;
    uint16_t First = 0;
    int Count = 0;
    ChangeOrigin Origin = ChangeOrigin::Master;
};
Q_DECLARE_METATYPE(CellChange)

class TSlaveDevice : public QObject, public SlaveHost {
    Q_OBJECT
public:
    enum Table { Coils, DiscreteInputs, HoldingRegisters, InputRegisters };

    explicit TSlaveDevice(QObject* parent = nullptr);
    ~TSlaveDevice() override;

    // The device address as typed. Only 1 to 247 is a device address: with
    // anything else (0, 248, text, nothing) the device answers at its own
    // address no request, and nothing is raised.
    void SetDeviceAddressText(const QString& text);
    const QString& DeviceAddressText() const { return AddressText; }
    // 1 to 247; 0 while the text is no device address.
    uint8_t DeviceAddress() const { return Address; }
    bool DeviceAddressValid() const { return Address != 0; }
    // The addresses the device answers: its own (when valid) and the added
    // ones of the protocol additions, sorted, each once.
    std::vector<uint8_t> AnsweredAddresses() const;

    // A name for the operator's eyes ("meter 3"); may be empty.
    void SetName(const QString& name) { DeviceName = name; }
    const QString& Name() const { return DeviceName; }

    void SetAddressCheck(bool on) { CheckAddresses = on; }
    // Whether the keys of a list, and the value cells of a register list, are
    // written in hex.
    void SetKeysInHex(Table table, bool hex) { KeysHex[table] = hex; }
    bool KeysInHex(Table table) const { return KeysHex[table]; }
    void SetValuesInHex(Table table, bool hex) { ValuesHex[table] = hex; }
    bool ValuesInHex(Table table) const { return ValuesHex[table]; }

    // The protocol additions (more functions, broadcast writes, more device
    // addresses), with the more addresses as the operator wrote them ("2,
    // 5-8"); all off at start. They take effect with the next frame.
    void SetProtocolOptions(const ProtocolOptions& options, const QString& moreAddressesText = QString());
    const ProtocolOptions& Protocol() const { return Options; }
    const QString& MoreAddressesText() const { return AddressesText; }

    // Faults committed on purpose (all off at start); new settings take
    // effect with the next request. Without forRequests (0) they are the
    // device's lasting faults, until changed. With forRequests they pass:
    // they hold for that many requests the device takes, and then its
    // lasting faults come back, started afresh as when they were set; a
    // lasting change meanwhile ends them at once.
    void SetFaults(const FaultSettings& settings, int forRequests = 0);
    // The bus took a request for the device (its faults decided, its reply
    // made): counts down the requests the passing faults are left on for.
    void RequestTaken();
    // The faults in force, passing ones while they last.
    const FaultSettings& Faults() const { return FaultPlan.Settings(); }
    bool FaultsOn() const { return FaultPlan.Active(); }
    FaultInjector& Injector() { return FaultPlan; }
    const FaultInjector& Injector() const { return FaultPlan; }
    // The seed the faults in force draw from: the settings' or one drawn at
    // random.
    uint32_t FaultSeed() const { return FaultPlan.SeedInUse(); }
    // The faults the device comes back to once passing ones are done (the
    // ones in force when none pass), and the seed they draw from.
    const FaultSettings& LastingFaults() const { return Lasting; }
    uint32_t LastingFaultSeed() const { return Lasting.Seed.value_or(FaultPlan.OwnSeed()); }

    // What 43/14 and 17 say of the device; the program's own at start.
    void SetIdentity(const DeviceIdentity& identity) { Identity = identity; }
    const DeviceIdentity& Identification() const { return Identity; }

    // Serves one request PDU that reached the device at `address` (its own,
    // an added one, or 0 for a broadcast) into result.
    void Serve(uint8_t address, const uint8_t* pdu, uint32_t length, DispatchResult& result);

    // Stores `count` cells of `table` from `first` (a bit table takes any
    // word but 0 as 1) and reports the change once. Refused (false, nothing
    // stored, nothing reported) when the cells would run past 65535 or
    // `count` is not positive.
    bool Store(Table table, uint16_t first, const uint16_t* words, int count, ChangeOrigin origin);

    // The rows' behaviours (Behaviours.h): none at start, on the program's
    // steady clock until UseClock gives the device another (the clock
    // outlives the device; the behaviours set are kept).
    DeviceBehaviours& Behaviours() { return *Moving; }
    const DeviceBehaviours& Behaviours() const { return *Moving; }
    void UseClock(EngineClock& clock);

    // The tables, for reading; they change through Store.
    RegisterBank& Bank() { return *Cells; }
    const RegisterBank& Bank() const { return *Cells; }
    DataTables Tables();
    const TableListing& Listing(Table table) const { return Listings[table]; }
    TKeyValueRows& Rows(Table table) { return *Lists[table].Rows; }
    RegisterRowTable& RowTable(Table table) { return *Lists[table].Operations; }
    // Rows imported into each list since start.
    int32_t ImportedRows[4] = {};
    uint8_t ReplyData[ReplyDataSize] = {};

    // SlaveHost
    bool AddressCheckOn() override { return CheckAddresses; }
    bool IsCoilListed(uint16_t address) override;
    bool IsDiscreteListed(uint16_t address) override;
    bool IsHoldingListed(uint16_t address) override;
    bool IsInputRegListed(uint16_t address) override;
    void ShowCoilValue(uint16_t address, uint16_t value) override;
    void ShowHoldingValue(uint16_t address, uint16_t value) override;

signals:
    // What the device answers changed (its addresses, the added addresses,
    // the functions it serves): the bus routes anew.
    void AnsweringChanged();
    // A fault was switched on with none on before, or the last one off.
    void FaultsChanged(bool on);
    // The fault settings were replaced (by the fault window, a control
    // command, or the end of the requests they were left on for).
    void FaultSettingsChanged();
    // Cells changed, whoever changed them; see Store.
    void CellsChanged(const CellChange& change);

private:
    // The settings in force, with the signals of a change.
    void ApplyFaults(const FaultSettings& settings);

    struct List {
        std::unique_ptr<TKeyValueRows> Rows;
        std::unique_ptr<RegisterRowTable> Operations;
    };

    void Report(const CellChange& change);
    // A behaviour belongs to its row: the behaviours of `table` whose
    // address no row lists any more (the row deleted, its address changed,
    // the list cleared) end, and their cells keep the values they stood at;
    // a row given another type moves in that type.
    void EndUnlistedBehaviours(Table table);
    bool RowsCheckDue[4] = {};
    // A cell the dispatcher wrote, for the request being served.
    void CellWrittenBack(Table table, uint16_t address, uint16_t value);

    std::unique_ptr<RegisterBank> Cells;
    TableListing Listings[4];
    List Lists[4];
    // The cells the request being served wrote (Count 0: none yet).
    bool Serving = false;
    CellChange Written;
    bool KeysHex[4] = {true, true, true, true};
    bool ValuesHex[4] = {};
    QString AddressText = QStringLiteral("1");
    uint8_t Address = 1;
    QString DeviceName;
    bool CheckAddresses = false;
    ProtocolOptions Options;
    QString AddressesText;
    FaultInjector FaultPlan;
    FaultSettings Lasting;
    int FaultRequestsLeft = 0;  // 0: no passing faults
    DeviceIdentity Identity = ProgramIdentity();
    std::unique_ptr<DeviceBehaviours> Moving;
};

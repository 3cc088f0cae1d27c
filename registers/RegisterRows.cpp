#include "registers/RegisterRows.h"

#include "framework/Exception.h"
#include "framework/NumericText.h"
#include "framework/QuotedText.h"

#include <QThread>

#include <algorithm>

QString AddressOutOfRangeMessage(int32_t address)
{
    return QStringLiteral("Register address %1 is outside 0 to 65535").arg(address);
}

uint16_t AddressFromNumber(int32_t address)
{
    if (address < 0 || address > 0xFFFF)
        throw Exception(AddressOutOfRangeMessage(address));
    return uint16_t(address);
}

QString AddressListedMessage(const QString& key, const QString& listedKey, int listedPosition)
{
    uint16_t address = 0;
    // A key that names no address would leave 0 in the message, so callers check KeyAddress first,
    // as the Refusal rule does.
    KeyAddress(key, address);
    return AddressListedMessage(address, listedKey, listedPosition);
}

QString AddressListedMessage(uint16_t address, const QString& listedKey, int listedPosition)
{
    // The key text goes in last: a percent sign followed by a digit inside it would otherwise be
    // taken for a place marker by a later arg.
    return QStringLiteral("Address %1 (%2) is already listed in row %3 as %4")
        .arg(DecimalText(address), HexText(address))
        .arg(listedPosition)
        .arg(QuotedText(listedKey));
}

bool KeyAddress(const QString& key, uint16_t& address)
{
    int32_t number = 0;
    // On false the caller's address stays untouched; the range is checked on the 32-bit number,
    // before the cast could wrap 65536 to 0.
    if (!TryStrToInt(key, number) || number < 0 || number > 0xFFFF)
        return false;
    address = uint16_t(number);
    return true;
}

RegisterRowTable::RegisterRowTable(uint16_t* cells, TKeyValueRows& list, int32_t& count, bool bitCells,
                                   std::function<bool()> valuesInHex, TableListing* listing, StoreCells store)
    : Cells(cells), Rows(list), RowCount(count), Bits(bitCells), ValuesInHex(std::move(valuesInHex)),
      Listing(listing ? listing : &OwnListing), StoreInto(std::move(store))
{
    // Keys naming one address are one key; other texts compare as the list's
    // own rule has it, without regard to case. A row with a form meets every
    // row listing an address it covers.
    TKeyValueRows::KeyRule rule;
    rule.Fold = [](const QString& key) {
        uint16_t address = 0;
        return KeyAddress(key, address) ? QStringLiteral("#%1").arg(address) : key.toCaseFolded();
    };
    rule.Refusal = [this](const QString& key, int holder) {
        uint16_t address = 0;
        if (holder == 0 || !KeyAddress(key, address))
            return DuplicateKeyMessage(key);
        return AddressListedMessage(key, Rows.Cell(TKeyValueRows::KeyColumn, holder), holder);
    };
    rule.Conflict = [this](const QString& key, const QString& tag, int position) {
        // Plain rows alone meet only on one address, which Fold tells.
        uint16_t address = 0;
        if ((tag.isEmpty() && Rows.TaggedRowCount() == 0) || Bits || !KeyAddress(key, address))
            return QString();
        return CoverRefusal(address, FormatOfTag(tag), position);
    };
    Rows.SetKeyRule(std::move(rule));

    // The listing follows every change of keys, tags and rows at once, so
    // that a request finds it as the rows are.
    const auto follow = [this] {
        if (!KeysKept)
            UpdateIndex();
    };
    Watching.push_back(QObject::connect(&Rows, &QAbstractItemModel::rowsInserted, &Rows, follow));
    Watching.push_back(QObject::connect(&Rows, &QAbstractItemModel::rowsRemoved, &Rows, follow));
    Watching.push_back(QObject::connect(&Rows, &QAbstractItemModel::modelReset, &Rows, follow));
    Watching.push_back(QObject::connect(&Rows, &QAbstractItemModel::dataChanged, &Rows, follow));
    UpdateIndex();

    RefreshTimer.setSingleShot(true);
    RefreshTimer.setInterval(RefreshMs);
    QObject::connect(&RefreshTimer, &QTimer::timeout, &RefreshTimer, [this] { Refresh(); });
}

RegisterRowTable::~RegisterRowTable()
{
    for (const QMetaObject::Connection& connection : Watching)
        QObject::disconnect(connection);
}

bool RegisterRowTable::Store(uint16_t first, const uint16_t* words, int count, ChangeOrigin origin)
{
    if (count <= 0 || int(first) + count > TableSize)
        return false;
    StoringOwn = true;
    bool stored = true;
    if (StoreInto) {
        try {
            stored = StoreInto(first, words, count, origin);
        } catch (...) {
            StoringOwn = false;
            throw;
        }
    } else {
        for (int i = 0; i < count; ++i)
            Cells[first + i] = Bits ? uint16_t(words[i] != 0) : words[i];
    }
    StoringOwn = false;
    return stored;
}

bool RegisterRowTable::ValuesShownInHex() const
{
    return !Bits && ValuesInHex && ValuesInHex();
}

QString RegisterRowTable::ValueText(uint16_t value) const
{
    return ValuesShownInHex() ? HexText(value) : DecimalText(value);
}

QString RegisterRowTable::SpanText(const RowSpan& span, bool hex) const
{
    if (span.Format.Plain())
        return hex ? HexText(Cells[span.Start]) : DecimalText(Cells[span.Start]);
    return DecodeValue(span.Format, Cells + span.Start, hex);
}

ValueFormat RegisterRowTable::FormatOfTag(const QString& tag) const
{
    if (Bits || tag.isEmpty())
        return {};
    // A tag that is no known label counts as plain, so such a row covers one cell.
    return FormatFromLabel(tag).value_or(ValueFormat{});
}

QString RegisterRowTable::CoverRefusal(uint32_t start, const ValueFormat& format, int position)
{
    const uint32_t registers = uint32_t(format.Registers());
    if (start + registers - 1 > 0xFFFF) {
        try {
            CheckFits(format, start);
        } catch (const ETypedValue& refused) {
            return refused.Message;
        }
    }
    UpdateIndex();
    if (Index.Position.empty())
        return QString();
    for (uint32_t address = start; address < start + registers; ++address) {
        const int holder = Index.Position[address];
        if (holder != 0 && holder != position)
            return AddressListedMessage(uint16_t(address), Rows.Cell(TKeyValueRows::KeyColumn, holder), holder);
    }
    return QString();
}

const RegisterRowTable::RowSpan* RegisterRowTable::TypedSpan(int position) const
{
    // The pointer leads into the index and lasts until the next rebuild clears it.
    if (Index.Typed.empty())
        return nullptr;
    const auto found = Index.Typed.find(position);
    return found == Index.Typed.end() ? nullptr : &found->second;
}

void RegisterRowTable::SetFromText(const QString& addressText, const QString& valueText, ChangeOrigin origin)
{
    const int32_t addressNumber = StrToInt(addressText);
    const int position = addressNumber >= 0 && addressNumber <= 0xFFFF ? RowOf(uint16_t(addressNumber)) : 0;
    if (const RowSpan* typed = TypedSpan(position)) {
        const RowSpan span = *typed;
        const std::vector<uint16_t> words = EncodeValue(span.Format, valueText);
        if (!Store(uint16_t(span.Start), words.data(), int(words.size()), origin))
            return;
        Rows.SetCell(TKeyValueRows::ValueColumn, position, SpanText(span, ValuesShownInHex()));
        return;
    }
    int32_t value = StrToInt(valueText);
    const uint16_t address = AddressFromNumber(addressNumber);
    if (Bits && value != 0 && value != 1)
        value = 1;
    const auto word = uint16_t(value);  // low 16 bits; -1 is stored as 65535
    if (!Store(address, &word, 1, origin))
        return;
    // The operator's own store: the row shows it at once, held or not.
    if (position != 0)
        Rows.SetCell(TKeyValueRows::ValueColumn, position, ValueText(Cells[address]));
}

void RegisterRowTable::ShowValue(uint16_t address, uint16_t value)
{
    const int position = RowOf(address);
    if (position == 0)
        return;
    const RowSpan* typed = TypedSpan(position);
    // For a row with a form the value argument is not used; the text is decoded from the cells, so
    // they must be written before this call.
    Rows.ShowValue(position, typed ? SpanText(*typed, ValuesShownInHex()) : ValueText(value));
}

void RegisterRowTable::CellsChanged(uint16_t first, int count)
{
    if (StoringOwn || count <= 0)
        return;
    const int32_t end = std::min<int32_t>(int32_t(first) + count, TableSize);
    for (int32_t address = first; address < end; ++address)
        Marked.set(size_t(address));
    MarkedLow = std::min<int32_t>(MarkedLow, first);
    MarkedHigh = std::max<int32_t>(MarkedHigh, end - 1);
    if (RefreshTimer.isActive())
        return;
    if (QThread::currentThread() == RefreshTimer.thread()) {
        RefreshTimer.start();
        return;
    }
    // A master's write served on the serial port's thread: the timer is
    // started on its own thread, asked once for all the changes until then.
    if (!StartAsked.exchange(true))
        QMetaObject::invokeMethod(
            &RefreshTimer,
            [this] {
                StartAsked = false;
                if (!RefreshTimer.isActive())
                    RefreshTimer.start();
            },
            Qt::QueuedConnection);
}

void RegisterRowTable::Refresh()
{
    RefreshTimer.stop();
    const int32_t low = MarkedLow;
    const int32_t high = MarkedHigh;
    MarkedLow = TableSize;
    MarkedHigh = -1;
    if (low > high)
        return;
    UpdateIndex();
    int shown = 0;
    for (int32_t address = low; address <= high; ++address) {
        if (!Marked[size_t(address)])
            continue;
        Marked.reset(size_t(address));
        if (Index.Position.empty())
            continue;
        // A row with a form covers its registers one after another: shown once.
        const int position = Index.Position[size_t(address)];
        if (position == 0 || position == shown)
            continue;
        shown = position;
        ShowRow(position, uint16_t(address));
    }
}

void RegisterRowTable::ShowRow(int position, uint16_t address)
{
    const RowSpan* typed = TypedSpan(position);
    Rows.ShowValue(position, typed ? SpanText(*typed, ValuesShownInHex()) : ValueText(Cells[address]));
}

int RegisterRowTable::RowOf(uint16_t address)
{
    UpdateIndex();
    return Index.Position.empty() ? 0 : Index.Position[address];
}

ValueFormat RegisterRowTable::FormatAt(int position)
{
    return FormatOfTag(Rows.Tag(position));
}

void RegisterRowTable::SetFormat(int position, const ValueFormat& format)
{
    if (position < 1 || position > Rows.RowCount())
        return;
    if (Bits && !format.Plain())
        throw Exception(QStringLiteral("A bit list holds single bits; row %1 cannot take the form %2")
                            .arg(position)
                            .arg(FormatLabel(format)));
    uint16_t address = 0;
    // A row whose key names no address takes the form unchecked and covers nothing until its key
    // names one.
    const bool addressed = KeyAddress(Rows.Cell(TKeyValueRows::KeyColumn, position), address);
    if (addressed) {
        if (const QString refusal = CoverRefusal(address, format, position); !refusal.isEmpty())
            throw Exception(refusal);
    }
    Rows.SetTag(position, FormatLabel(format));
    if (addressed)
        Rows.SetCell(TKeyValueRows::ValueColumn, position, SpanText({address, format}, ValuesShownInHex()));
}

void RegisterRowTable::UpdateIndex()
{
    const int rows = Rows.RowCount();
    if (rows == 0) {
        // An empty list takes no index: a line of many devices with empty
        // lists holds none.
        if (Index.Indexed != 0 || !Index.Position.empty() || !Listing->RowAddresses.empty()) {
            Index.Position.clear();
            Index.Typed.clear();
            Listing->Clear();
        }
        Index.KeysVersion = Rows.KeysVersion();
        Index.Indexed = 0;
        return;
    }
    if (Index.KeysVersion != Rows.KeysVersion() || rows < Index.Indexed || Index.Position.empty()) {
        Index.KeysVersion = Rows.KeysVersion();
        Index.Indexed = 0;
        Index.Position.assign(TableSize, 0);
        Index.Typed.clear();
        Listing->Clear();
    }
    if (Index.Indexed == rows)
        return;
    const bool tagged = !Bits && Rows.TaggedRowCount() > 0;
    Listing->RowAddresses.reserve(size_t(rows));
    for (int position = Index.Indexed + 1; position <= rows; ++position) {
        uint16_t address = 0;
        if (!KeyAddress(Rows.Cell(TKeyValueRows::KeyColumn, position), address)) {
            Listing->RowAddresses.push_back(TableListing::NoAddress);
            continue;
        }
        Listing->RowAddresses.push_back(address);
        const bool imported = Rows.Imported(position);
        const ValueFormat format = tagged ? FormatOfTag(Rows.Tag(position)) : ValueFormat{};
        if (!format.Plain())
            Listing->Forms[address] = format;
        const int end = int(address) + format.Registers();
        // A form that would run past the last register is refused before it
        // is given; a tag set around that check leaves a plain cell, so that
        // nothing reads past the table.
        if (format.Plain() || end > TableSize) {
            Index.Position[address] = position;
            if (imported)
                Listing->Imported.set(address);
            continue;
        }
        Index.Typed[position] = RowSpan{address, format};
        for (int covered = address; covered < end; ++covered) {
            Index.Position[size_t(covered)] = position;
            if (imported)
                Listing->Imported.set(size_t(covered));
        }
    }
    Index.Indexed = rows;
}

void RegisterRowTable::SwitchKeyForm(bool hex)
{
    // The number stays, so no key can meet another row's, and the index
    // stays as it is: kept fresh across the rewrites, so that no key check
    // rebuilds it.
    UpdateIndex();
    KeysKept = true;
    for (int position = 1; position <= Rows.RowCount(); ++position) {
        uint16_t address = 0;
        if (KeyAddress(Rows.Cell(TKeyValueRows::KeyColumn, position), address)) {
            Rows.SetCell(TKeyValueRows::KeyColumn, position, hex ? HexText(address) : DecimalText(address));
            Index.KeysVersion = Rows.KeysVersion();
        }
    }
    KeysKept = false;
}

void RegisterRowTable::SwitchValueForm(bool hex)
{
    UpdateIndex();
    for (int position = 1; position <= Rows.RowCount(); ++position) {
        if (const RowSpan* typed = TypedSpan(position)) {
            // The form comes from the argument, not from ValuesInHex, so the result does not
            // depend on whether that setting has already changed.
            Rows.ShowValue(position, SpanText(*typed, hex && !Bits));
            continue;
        }
        uint16_t address = 0;
        if (!KeyAddress(Rows.Cell(TKeyValueRows::KeyColumn, position), address))
            continue;
        const uint16_t value = Cells[address];
        Rows.ShowValue(position, hex && !Bits ? HexText(value) : DecimalText(value));
    }
}

void RegisterRowTable::AppendImported(const QString& keyText, const QString& valueText, const ValueFormat& format)
{
    if (!format.Plain()) {
        if (Bits)
            throw Exception(QStringLiteral("A bit list holds single bits, not %1 values").arg(FormatLabel(format)));
        EncodeValue(format, valueText);
    }
    Rows.AppendRow(keyText, valueText, true, FormatLabel(format));
    SetFromText(keyText, valueText, ChangeOrigin::Import);
    ++RowCount;
}

void RegisterRowTable::AppendImportedWords(const QString& keyText, const ValueFormat& format,
                                           const std::vector<uint16_t>& words)
{
    if (Bits && !format.Plain())
        throw Exception(QStringLiteral("A bit list holds single bits, not %1 values").arg(FormatLabel(format)));
    Q_ASSERT(int(words.size()) == format.Registers());
    const int32_t addressNumber = StrToInt(keyText);
    const uint16_t address = AddressFromNumber(addressNumber);
    CheckFits(format, address);
    if (int(words.size()) != format.Registers())
        throw ETypedValue(QStringLiteral("A %1 value takes %2 registers, not %3")
                              .arg(TypeName(format.Type))
                              .arg(format.Registers())
                              .arg(words.size()));
    Rows.AppendRow(keyText, QString(), true, FormatLabel(format));
    Store(address, words.data(), int(words.size()), ChangeOrigin::Load);
    Rows.SetCell(TKeyValueRows::ValueColumn, Rows.RowCount(), SpanText({address, format}, ValuesShownInHex()));
    ++RowCount;
}

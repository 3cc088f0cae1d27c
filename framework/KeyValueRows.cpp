/*
 * Backs an editable two-column table with a vector of rows and a hash that counts how many rows
 * hold each folded key. A key write is first checked against that hash and the optional conflict
 * rule, then the old key's count is released and the new one taken, so the hash must change
 * together with the rows. Positions count from 1 with the titles at 0, while Qt's model indexes
 * count from 0, hence the conversions by one. View edits pass through the same cell write as
 * program edits, but their refusals are stored instead of thrown. A persistent index follows the
 * held row, whose incoming value text waits aside until the hold ends.
 */
#include "framework/KeyValueRows.h"
#include <utility>

#include "framework/Exception.h"
#include "framework/QuotedText.h"

QString DuplicateKeyMessage(const QString& key)
{
    return QStringLiteral("Duplicate key %1").arg(QuotedText(key));
}

TKeyValueRows::TKeyValueRows(QObject* parent) : QAbstractTableModel(parent) {}

void TKeyValueRows::SetKeyRule(KeyRule rule)
{
    Rule = std::move(rule);
    // The counts are filed under the old rule's folds, so they are rebuilt from the rows;
    // otherwise later lookups would miss keys already held.
    KeyUse.clear();
    for (const Row& row : Rows)
        TakeKey(row.Key);
}

void TKeyValueRows::SetTitles(const QString& keyTitle, const QString& valueTitle)
{
    Titles[KeyColumn] = keyTitle;
    Titles[ValueColumn] = valueTitle;
    emit headerDataChanged(Qt::Horizontal, KeyColumn, ValueColumn);
}

int TKeyValueRows::RowCount() const
{
    return int(Rows.size());
}

QString TKeyValueRows::Cell(int column, int position) const
{
    Q_ASSERT(column == KeyColumn || column == ValueColumn);
    Q_ASSERT(position >= 0 && position <= RowCount());
    if (column != KeyColumn && column != ValueColumn)
        return {};
    if (position == 0)
        return Titles[column];
    if (!ValidPosition(position))
        return {};
    const Row& row = Rows[size_t(position - 1)];
    return column == KeyColumn ? row.Key : row.Value;
}

void TKeyValueRows::SetCell(int column, int position, const QString& text)
{
    Q_ASSERT(column == KeyColumn || column == ValueColumn);
    Q_ASSERT(position >= 0 && position <= RowCount());
    if (position == 0 && (column == KeyColumn || column == ValueColumn)) {
        Titles[column] = text;
        emit headerDataChanged(Qt::Horizontal, column, column);
        return;
    }
    if (!ValidPosition(position) || (column != KeyColumn && column != ValueColumn))
        return;

    Row& row = Rows[size_t(position - 1)];
    if (column == KeyColumn) {
        if (row.Key == text)
            return;
        // This may throw, so it comes before the old key is released: a refusal leaves both the
        // row and the counts untouched.
        RefuseTakenKey(text, row.Tag, position);
        ReleaseKey(row.Key);
        row.Key = text;
        TakeKey(row.Key);
        ++KeysStamp;
    } else {
        if (HeldRow.isValid() && HeldRow.row() == position - 1)
            KeptBack.reset();  // this write is newer than what was kept back
        // Compared only after the kept-back text is dropped, so writing the value already shown
        // still cancels what was waiting.
        if (row.Value == text)
            return;
        row.Value = text;
    }
    const QModelIndex changed = index(position - 1, column);
    emit dataChanged(changed, changed, {Qt::DisplayRole, Qt::EditRole});
}

void TKeyValueRows::AppendRow(const QString& key, const QString& value, bool imported, const QString& tag)
{
    // Checked before beginInsertRows, since an exception between the begin and end calls would
    // leave attached views in the middle of an insertion.
    RefuseTakenKey(key, tag, 0);
    const int row = RowCount();
    beginInsertRows({}, row, row);
    Rows.push_back(Row{key, value, imported, tag});
    // The counts are brought up to date before endInsertRows, whose signal may lead listeners to
    // look keys up.
    TakeKey(key);
    if (!tag.isEmpty())
        ++TaggedRows;
    endInsertRows();
}

void TKeyValueRows::InsertEmptyRow(int position)
{
    Q_ASSERT(position >= 1 && position <= RowCount() + 1);
    // Where Q_ASSERT is compiled out, a position out of range is clamped: with 3 rows, 9 becomes 4
    // and the row is appended at index 3.
    position = qBound(1, position, RowCount() + 1);
    beginInsertRows({}, position - 1, position - 1);
    Rows.insert(Rows.begin() + (position - 1), Row{});
    ++KeysStamp;
    endInsertRows();
}

void TKeyValueRows::RemoveRow(int position)
{
    Q_ASSERT(ValidPosition(position));
    if (!ValidPosition(position))
        return;
    beginRemoveRows({}, position - 1, position - 1);
    // Key and tag are read for the bookkeeping while the row still exists; after the erase this
    // index belongs to the next row or to none.
    ReleaseKey(Rows[size_t(position - 1)].Key);
    if (!Rows[size_t(position - 1)].Tag.isEmpty())
        --TaggedRows;
    Rows.erase(Rows.begin() + (position - 1));
    ++KeysStamp;
    endRemoveRows();
}

bool TKeyValueRows::Imported(int position) const
{
    return ValidPosition(position) && Rows[size_t(position - 1)].Imported;
}

QString TKeyValueRows::Tag(int position) const
{
    return ValidPosition(position) ? Rows[size_t(position - 1)].Tag : QString();
}

void TKeyValueRows::SetTag(int position, const QString& tag)
{
    Q_ASSERT(ValidPosition(position));
    if (!ValidPosition(position))
        return;
    QString& held = Rows[size_t(position - 1)].Tag;
    if (held == tag)
        return;
    // Adds the difference between the new and old state: "" to "a" gives +1, "a" to "b" gives 0,
    // and "a" to "" gives -1.
    TaggedRows += int(!tag.isEmpty()) - int(!held.isEmpty());
    held = tag;
    ++KeysStamp;
    emit dataChanged(index(position - 1, KeyColumn), index(position - 1, ValueColumn), {TagRole});
}

void TKeyValueRows::Clear()
{
    if (Rows.empty())
        return;
    // Ends the hold while its row still exists, because the kept-back text is written through
    // SetCell, which needs a valid position.
    ReleaseHold();
    beginResetModel();
    Rows.clear();
    KeyUse.clear();
    TaggedRows = 0;
    ++KeysStamp;
    endResetModel();
}

bool TKeyValueRows::KeyTakenElsewhere(const QString& key, int position) const
{
    const QString folded = Folded(key);
    if (folded.isEmpty())
        return false;
    int holders = KeyUse.value(folded, 0);
    // The row's own key does not count against it. With the default fold, changing "Port" to
    // "PORT" in its own row finds one holder, takes that one off and is allowed; from another row,
    // or at position 0, the count stays 1 and the key is taken.
    if (holders > 0 && ValidPosition(position) && Folded(Rows[size_t(position - 1)].Key) == folded)
        --holders;
    return holders > 0;
}

int TKeyValueRows::FindKey(const QString& key) const
{
    const QString folded = Folded(key);
    // The hash knows whether a key is held but not where, so it only spares the scan for absent
    // keys; a held key costs a walk that folds each row's key until one matches.
    if (folded.isEmpty() || !KeyUse.contains(folded))
        return 0;
    for (int position = 1; position <= RowCount(); ++position) {
        if (Folded(Rows[size_t(position - 1)].Key) == folded)
            return position;
    }
    return 0;
}

void TKeyValueRows::Hold(int position)
{
    // Holding the same row again must not end the hold, or the kept-back text would be written
    // over the edit in progress.
    if (position == Held())
        return;
    ReleaseHold();
    if (ValidPosition(position))
        HeldRow = index(position - 1, ValueColumn);
}

int TKeyValueRows::Held() const
{
    // Qt moves the persistent index along with insertions and removals before it, and invalidates
    // it when its row is removed or the model is reset, which then reads as 0.
    return HeldRow.isValid() ? HeldRow.row() + 1 : 0;
}

void TKeyValueRows::ReleaseHold()
{
    const int position = Held();
    // Both the hold and the kept text are cleared before SetCell emits its signal, so a listener
    // that calls back in finds no hold left. Text whose row is gone is discarded.
    HeldRow = QPersistentModelIndex();
    if (const std::optional<QString> text = std::exchange(KeptBack, std::nullopt); text && position != 0)
        SetCell(ValueColumn, position, *text);
}

void TKeyValueRows::ShowValue(int position, const QString& text)
{
    // Held() is 0 when nothing is held, so without the first test a write to the value title at
    // position 0 would be kept back instead of shown.
    if (position != 0 && position == Held()) {
        KeptBack = text;
        return;
    }
    SetCell(ValueColumn, position, text);
}

std::optional<QString> TKeyValueRows::TakeKeptBack()
{
    return std::exchange(KeptBack, std::nullopt);
}

int TKeyValueRows::rowCount(const QModelIndex& parent) const
{
    // A valid parent is a cell, and cells have no children in a table.
    return parent.isValid() ? 0 : RowCount();
}

int TKeyValueRows::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : 2;
}

QVariant TKeyValueRows::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= RowCount())
        return {};
    if (role == TagRole)
        return Tag(index.row() + 1);
    if (role != Qt::DisplayRole && role != Qt::EditRole)
        return {};
    return Cell(index.column(), index.row() + 1);
}

bool TKeyValueRows::setData(const QModelIndex& index, const QVariant& value, int role)
{
    if (!index.isValid() || index.row() >= RowCount() || role != Qt::EditRole)
        return false;
    // Called by Qt's views: a taken key is refused by the result, and the
    // EDuplicateKey waits in Refusal until the view takes it with TakeRefusal.
    try {
        SetCell(index.column(), index.row() + 1, value.toString());
    } catch (const EDuplicateKey&) {
        // A later refusal replaces one that has not been taken yet. Conflict refusals arrive here
        // too, as they have the same exception type.
        Refusal = std::current_exception();
        return false;
    }
    return true;
}

std::exception_ptr TKeyValueRows::TakeRefusal()
{
    return std::exchange(Refusal, nullptr);
}

QVariant TKeyValueRows::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (role != Qt::DisplayRole)
        return {};
    if (orientation == Qt::Horizontal)
        return section == KeyColumn || section == ValueColumn ? QVariant(Titles[section]) : QVariant();
    return section + 1;
}

Qt::ItemFlags TKeyValueRows::flags(const QModelIndex& index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    return Qt::ItemIsSelectable | Qt::ItemIsEnabled | Qt::ItemIsEditable | Qt::ItemNeverHasChildren;
}

QString TKeyValueRows::Folded(const QString& key) const
{
    return Rule.Fold ? Rule.Fold(key) : key.toCaseFolded();
}

QString TKeyValueRows::RefusalMessage(const QString& key) const
{
    // The custom wording also gets the position of the row in the way, found by a scan that runs
    // only once a key is refused.
    return Rule.Refusal ? Rule.Refusal(key, FindKey(key)) : DuplicateKeyMessage(key);
}

void TKeyValueRows::RefuseTakenKey(const QString& key, const QString& tag, int position) const
{
    if (KeyTakenElsewhere(key, position))
        throw EDuplicateKey(RefusalMessage(key));
    // Reached for empty keys as well, since KeyTakenElsewhere answers false for them; the rule
    // must be able to handle such a key.
    if (Rule.Conflict) {
        if (const QString refusal = Rule.Conflict(key, tag, position); !refusal.isEmpty())
            throw EDuplicateKey(refusal);
    }
}

void TKeyValueRows::TakeKey(const QString& key)
{
    if (const QString folded = Folded(key); !folded.isEmpty())
        ++KeyUse[folded];
}

void TKeyValueRows::ReleaseKey(const QString& key)
{
    const QString folded = Folded(key);
    if (folded.isEmpty())
        return;
    const auto found = KeyUse.find(folded);
    if (found == KeyUse.end())
        return;
    // The entry goes with its last holder, because FindKey treats the mere presence of an entry as
    // proof that some row holds the key.
    if (--found.value() <= 0)
        KeyUse.erase(found);
}

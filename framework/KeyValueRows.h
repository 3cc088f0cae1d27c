#pragma once
// The rows of a two-column key/value list editor: an ordered list of
// (key text, value text) pairs. Position 0 is the title row, data rows are
// numbered from 1. No two rows may have equal key texts, compared without
// regard to case; empty keys (a row the operator is still typing) are exempt.
// Every refused key gives an EDuplicateKey with DuplicateKeyMessage(key): the
// program's writes throw it, an edit through setData leaves it for TakeRefusal.
//
// This is Qt Core only: the register operations and their tests use it
// without a window, and TValueListEditor shows it (its own rows, or rows
// owned elsewhere).

#include <QAbstractTableModel>
#include <QHash>
#include <QString>
#include <QStringList>
#include <exception>
#include <vector>

QString DuplicateKeyMessage(const QString& key);

class TKeyValueRows : public QAbstractTableModel {
    Q_OBJECT
public:
    static constexpr int KeyColumn = 0;
    static constexpr int ValueColumn = 1;

    explicit TKeyValueRows(QObject* parent = nullptr);

    void SetTitles(const QString& keyTitle, const QString& valueTitle);

    // Number of data rows (the title row is not counted).
    int RowCount() const;
    // Text at (column, position), position 1..RowCount(); position 0 gives the title.
    QString Cell(int column, int position) const;
    // Program write of one cell (position 0: a title). A key that another row
    // holds raises EDuplicateKey and leaves the row as it was.
    void SetCell(int column, int position, const QString& text);
    // Appends a row at the end; refused like SetCell when the key is taken.
    void AppendRow(const QString& key, const QString& value);
    // Inserts an empty row before position (RowCount() + 1 appends).
    void InsertEmptyRow(int position);
    void RemoveRow(int position);
    // Removes every data row (the titles stay).
    void Clear();
    // True when another row than `position` holds `key` (case-insensitive).
    bool KeyTakenElsewhere(const QString& key, int position) const;

    // Changes whenever the key at an existing position may change: a key edit,
    // a row inserted (InsertEmptyRow, even at the end) or removed, Clear.
    // Values, and rows added by AppendRow, leave it alone, so a cache of the
    // keys of positions 1..n stays good while an import appends rows; it only
    // needs the new positions.
    quint64 KeysVersion() const { return KeysStamp; }

    // QAbstractTableModel. setData refuses a taken key (an operator edit is
    // refused like a program write) by returning false; TakeRefusal then gives
    // the EDuplicateKey to report.
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    std::exception_ptr TakeRefusal();

private:
    struct Row {
        QString Key;
        QString Value;
    };
    static QString Folded(const QString& key);
    void TakeKey(const QString& key);
    void ReleaseKey(const QString& key);
    bool ValidPosition(int position) const { return position >= 1 && position <= RowCount(); }

    std::vector<Row> Rows;
    // Case-folded non-empty key -> number of rows holding it: always 1, as keys
    // are unique; a key no row holds has no entry.
    QHash<QString, int> KeyUse;
    QString Titles[2];
    quint64 KeysStamp = 0;
    std::exception_ptr Refusal;
};

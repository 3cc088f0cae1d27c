#pragma once
// The rows of a two-column key/value list editor: an ordered list of
// (key text, value text) pairs. Position 0 is the title row, data rows are
// numbered from 1. No two rows may have equal keys: by default key texts
// compared without regard to case, or as a KeyRule folds them; empty keys (a
// row the operator is still typing) are exempt. Every refused key gives an
// EDuplicateKey with the rule's message (DuplicateKeyMessage(key) by default):
// the program's writes throw it, an edit through setData leaves it for
// TakeRefusal.
//
// A row added by the program may be marked imported, and any row may carry a
// tag, a text the program gives it (what it means is the owner's); mark and
// tag stay with the row wherever it moves. Views read the tag through
// TagRole on either column.
//
// One row at a time may be held (the view holds the row the operator is
// editing): ShowValue on it keeps the text back until the hold ends, so a
// value the program shows never replaces what the operator is typing. A
// program write through SetCell goes through and drops what was kept back.
//
// This is Qt Core only: the register operations and their tests use it
// without a window, and TValueListEditor shows it (its own rows, or rows
// owned elsewhere).

#include <QAbstractTableModel>
#include <QHash>
#include <QPersistentModelIndex>
#include <QString>
#include <QStringList>
#include <exception>
#include <functional>
#include <optional>
#include <vector>

QString DuplicateKeyMessage(const QString& key);

class TKeyValueRows : public QAbstractTableModel {
    Q_OBJECT
public:
    static constexpr int KeyColumn = 0;
    static constexpr int ValueColumn = 1;

    explicit TKeyValueRows(QObject* parent = nullptr);

    // The tag of a row, on either column.
    static constexpr int TagRole = Qt::UserRole + 1;

    // How keys are compared: Fold maps a key to what must be unique (empty
    // folds are exempt), Refusal words the message for `key` when the row at
    // `holder` has an equal one. Conflict, when given, is asked after that
    // for keys that fold apart but still meet another row (a row whose tag
    // makes it stand for several keys): the refusal message for `key` given
    // to the row at `position` (0: a row being appended) that carries `tag`,
    // or an empty text when it meets no other row.
    struct KeyRule {
        std::function<QString(const QString& key)> Fold;
        std::function<QString(const QString& key, int holder)> Refusal;
        std::function<QString(const QString& key, const QString& tag, int position)> Conflict;
    };
    // Replaces the rule; the rows already held must be unique under it.
    void SetKeyRule(KeyRule rule);

    void SetTitles(const QString& keyTitle, const QString& valueTitle);

    // Number of data rows (the title row is not counted).
    int RowCount() const;
    // Text at (column, position), position 1..RowCount(); position 0 gives the title.
    QString Cell(int column, int position) const;
    // Program write of one cell (position 0: a title). A key that another row
    // holds raises EDuplicateKey and leaves the row as it was.
    void SetCell(int column, int position, const QString& text);
    // Appends a row at the end; refused like SetCell when the key is taken.
    void AppendRow(const QString& key, const QString& value, bool imported = false, const QString& tag = QString());
    bool Imported(int position) const;
    // The row's tag; empty for a row that has none.
    QString Tag(int position) const;
    // How many rows carry a tag (0 spares an owner looking at each).
    int TaggedRowCount() const { return TaggedRows; }
    // Gives the row a tag as it is (the owner checks what it means first);
    // views hear of it through dataChanged with TagRole.
    void SetTag(int position, const QString& tag);
    // Inserts an empty row before position (RowCount() + 1 appends).
    void InsertEmptyRow(int position);
    void RemoveRow(int position);
    // Removes every data row (the titles stay).
    void Clear();
    // True when another row than `position` holds a key equal to `key`.
    bool KeyTakenElsewhere(const QString& key, int position) const;
    // Position of the row holding a key equal to `key`, 0 when none does.
    int FindKey(const QString& key) const;

    // The row held (0: none). Ending a hold, or moving it to another row,
    // shows the text kept back for the row held before.
    void Hold(int position);
    int Held() const;
    // The program's value text for `position`: written at once, or kept back
    // while the row is held (the last one kept wins).
    void ShowValue(int position, const QString& text);
    // Takes the text kept back for the held row, if any; it is then not shown.
    std::optional<QString> TakeKeptBack();

    // Changes whenever the key or the tag at an existing position may change:
    // a key edit, a tag set, a row inserted (InsertEmptyRow, even at the end)
    // or removed, Clear.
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
        bool Imported = false;
        QString Tag;
    };
    QString Folded(const QString& key) const;
    QString RefusalMessage(const QString& key) const;
    // Raises EDuplicateKey when `key` may not go to the row at position (0:
    // a row being appended with `tag`).
    void RefuseTakenKey(const QString& key, const QString& tag, int position) const;
    void ReleaseHold();
    void TakeKey(const QString& key);
    void ReleaseKey(const QString& key);
    bool ValidPosition(int position) const { return position >= 1 && position <= RowCount(); }

    std::vector<Row> Rows;
    // Folded non-empty key -> number of rows holding it: always 1, as keys
    // are unique; a key no row holds has no entry.
    QHash<QString, int> KeyUse;
    QString Titles[2];
    KeyRule Rule;
    QPersistentModelIndex HeldRow;
    std::optional<QString> KeptBack;
    quint64 KeysStamp = 0;
    int TaggedRows = 0;
    std::exception_ptr Refusal;
};

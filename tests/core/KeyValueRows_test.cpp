// TKeyValueRows: ordered key/value rows with case-insensitive unique keys.
#include "framework/Exception.h"
#include "framework/KeyValueRows.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace {

using Pair = std::pair<QString, QString>;
// Columns count from 0 and serve both Cell/SetCell and Qt's model indexes. Rows differ: the
// class's own methods take positions from 1, with 0 for the title row, while index() takes rows
// from 0, so position 2 is index row 1.
constexpr int K = TKeyValueRows::KeyColumn;
constexpr int V = TKeyValueRows::ValueColumn;

// Appends in list order, so on empty rows the first pair lands at position 1. A pair whose key is
// refused throws out of here and leaves the pairs before it in place.
void Fill(TKeyValueRows& rows, const std::vector<Pair>& pairs)
{
    for (const auto& [key, value] : pairs)
        rows.AppendRow(key, value);
}

// Copies the cells out by value, so a snapshot taken before a change can be compared with one
// taken after it. It starts at position 1 and so leaves out the title row.
std::vector<Pair> Snapshot(const TKeyValueRows& rows)
{
    std::vector<Pair> out;
    for (int position = 1; position <= rows.RowCount(); ++position)
        out.emplace_back(rows.Cell(K, position), rows.Cell(V, position));
    return out;
}

// The message of the EDuplicateKey `action` raises, or "" when it raises nothing.
QString RefusalOf(const std::function<void()>& action)
{
    try {
        action();
    } catch (const EDuplicateKey& e) {
        // Other exception types are not caught and fail the test that calls this.
        return e.Message;
    }
    return {};
}

// Records the model signals so a view attached to the rows would follow them.
struct SignalLog {
    // The lambdas hold this object's address and the connections last as long as the rows do. So a
    // log must stay where it was built, and the rows must not change once it is gone; the tests
    // declare it after the rows.
    explicit SignalLog(TKeyValueRows& rows)
    {
        // Entries carry Qt's row numbers, one less than the position: a row appended at position 2
        // is logged as "inserted 1-1".
        QObject::connect(&rows, &QAbstractItemModel::rowsInserted, [this](const QModelIndex&, int first, int last) {
            Entries.push_back(QStringLiteral("inserted %1-%2").arg(first).arg(last));
        });
        QObject::connect(&rows, &QAbstractItemModel::rowsRemoved, [this](const QModelIndex&, int first, int last) {
            Entries.push_back(QStringLiteral("removed %1-%2").arg(first).arg(last));
        });
        // Both corners are written as row,column: a new key at position 2 gives "changed 1,0-1,0",
        // and a new value at position 1 gives "changed 0,1-0,1".
        QObject::connect(&rows, &QAbstractItemModel::dataChanged, [this](const QModelIndex& from, const QModelIndex& to) {
            Entries.push_back(
                QStringLiteral("changed %1,%2-%3,%4").arg(from.row()).arg(from.column()).arg(to.row()).arg(to.column()));
        });
        QObject::connect(&rows, &QAbstractItemModel::modelReset, [this] { Entries.push_back("reset"); });
    }
    QStringList Entries;
};

TEST(KeyValueRows, DuplicateKeyMessageQuotesTheKey)
{
    EXPECT_EQ(DuplicateKeyMessage("0x000a"), QStringLiteral("Duplicate key '0x000a'"));
}

// Each case: a row holding `held` exists; some operation tries to give another
// row the key `tried`. Every way of writing a key follows the same rule.
TEST(KeyValueRows, UniqueKeyRuleHoldsForEveryWayOfWritingAKey)
{
    struct Case {
        QString Held;
        QString Tried;
        bool Refused;
    };
    // The default rule compares text without regard to letter case, and neither parses nor trims
    // it: "5", "05", " 5" and "0x0005" are four different keys.
    const Case cases[] = {
        {"0x000A", "0x000A", true}, {"0x000A", "0x000a", true},                          // letter case does not count
        {"abc", "ABC", true},       {"5", "5", true},           {"5", "0x0005", false},  // same number, different text
        {"5", "05", false},         {"5", " 5", false},         {"0x000A", "0x000B", false},
        {"7", "", false},  // empty keys are exempt
    };
    struct Way {
        const char* Name;
        // A refusal has to leave this function as an EDuplicateKey, since the loop below reads the
        // outcome through RefusalOf.
        std::function<void(TKeyValueRows&, const QString&)> Write;  // rows: 1 = held, 2 = "other"
    };
    const Way ways[] = {
        {"AppendRow", [](TKeyValueRows& rows, const QString& key) { rows.AppendRow(key, "new"); }},
        {"SetCell", [](TKeyValueRows& rows, const QString& key) { rows.SetCell(K, 2, key); }},
        // setData refuses by its result and keeps the error for the view.
        {"setData",
         [](TKeyValueRows& rows, const QString& key) {
             // Rethrowing the kept error lets the loop treat setData like the two calls that
             // throw. Index row 1 is position 2, the same row the SetCell case writes.
             if (!rows.setData(rows.index(1, K), key, Qt::EditRole))
                 std::rethrow_exception(rows.TakeRefusal());
             EXPECT_EQ(rows.TakeRefusal(), nullptr);
         }},
    };
    for (const Case& c : cases) {
        for (const Way& way : ways) {
            SCOPED_TRACE(QStringLiteral("%1 held, %2 tried by %3").arg(c.Held, c.Tried, way.Name).toStdString());
            TKeyValueRows rows;
            Fill(rows, {{c.Held, "a"}, {"other", "b"}});
            // The state is recorded after Fill and before the attempt, so whatever differs or is
            // logged later comes from the attempted write alone.
            const auto before = Snapshot(rows);
            const quint64 version = rows.KeysVersion();
            SignalLog log(rows);

            const QString message = RefusalOf([&] { way.Write(rows, c.Tried); });

            // A refused write must leave no trace: same rows, same key version and no signal, so a
            // view attached to the rows has nothing to undo.
            if (c.Refused) {
                EXPECT_EQ(message, DuplicateKeyMessage(c.Tried));
                EXPECT_EQ(Snapshot(rows), before);
                EXPECT_EQ(rows.KeysVersion(), version);
                EXPECT_TRUE(log.Entries.isEmpty()) << log.Entries.join("; ").toStdString();
            } else {
                EXPECT_EQ(message, QString());
                EXPECT_NE(Snapshot(rows), before);
            }
            EXPECT_TRUE(rows.KeyTakenElsewhere(c.Held, 2));  // row 1 still owns its key
        }
    }
}

TEST(KeyValueRows, ARowMayRewriteItsOwnKeyInOtherLetterCase)
{
    TKeyValueRows rows;
    Fill(rows, {{"0x000a", "1"}, {"0x000b", "2"}});
    // The check for duplicates skips the row being written, so the new spelling is accepted and
    // stored as typed. The append below then meets the same key from another row and is refused,
    // quoting its own spelling "0X000A".
    rows.SetCell(K, 1, "0x000A");
    EXPECT_EQ(rows.Cell(K, 1), "0x000A");
    EXPECT_EQ(RefusalOf([&] { rows.AppendRow("0X000A", "3"); }), DuplicateKeyMessage("0X000A"));
}

TEST(KeyValueRows, KeysFreedAndTakenFollowEveryChange)
{
    TKeyValueRows rows;
    Fill(rows, {{"1", "a"}, {"2", "b"}, {"3", "c"}});

    rows.SetCell(K, 1, "10");  // "1" is free again, "10" taken
    // The second argument is the position to leave out of the search. 0 is no data row, so this
    // asks whether any row holds the key.
    EXPECT_FALSE(rows.KeyTakenElsewhere("1", 0));
    EXPECT_TRUE(rows.KeyTakenElsewhere("10", 0));
    EXPECT_FALSE(rows.KeyTakenElsewhere("10", 1));  // the row's own key

    rows.RemoveRow(2);  // "2" goes with its row
    EXPECT_FALSE(rows.KeyTakenElsewhere("2", 0));
    EXPECT_EQ(Snapshot(rows), (std::vector<Pair>{{"10", "a"}, {"3", "c"}}));

    // The argument is the position the new row will have. Inserting at 1 gives "", 10, 3;
    // inserting at 3 then gives "", 10, "", 3.
    rows.InsertEmptyRow(1);
    rows.InsertEmptyRow(3);  // several empty keys side by side
    EXPECT_EQ(Snapshot(rows), (std::vector<Pair>{{"", ""}, {"10", "a"}, {"", ""}, {"3", "c"}}));
    // Row 3 has an empty key too, yet it does not count as taken.
    EXPECT_FALSE(rows.KeyTakenElsewhere("", 1));
    // Positions moved; the row now at 4 still owns "3", the others do not.
    EXPECT_FALSE(rows.KeyTakenElsewhere("3", 4));
    EXPECT_TRUE(rows.KeyTakenElsewhere("3", 2));
    EXPECT_EQ(RefusalOf([&] { rows.SetCell(K, 1, "3"); }), DuplicateKeyMessage("3"));

    // "1" was freed by the rewrite and "2" by the removal, so both can be given to the empty rows.
    // A key left behind in the lookup would make these calls throw.
    rows.SetCell(K, 1, "1");
    rows.SetCell(K, 3, "2");
    // One past the last row is still a valid position for an insert.
    rows.InsertEmptyRow(rows.RowCount() + 1);  // appends
    EXPECT_EQ(Snapshot(rows), (std::vector<Pair>{{"1", ""}, {"10", "a"}, {"2", ""}, {"3", "c"}, {"", ""}}));

    rows.Clear();
    EXPECT_EQ(rows.RowCount(), 0);
    for (const char* key : {"1", "10", "2", "3"})
        EXPECT_FALSE(rows.KeyTakenElsewhere(key, 0)) << key;
    // Clear has to empty the key lookup along with the rows, or this append would be refused as a
    // duplicate.
    rows.AppendRow("3", "again");
    EXPECT_EQ(rows.Cell(V, 1), "again");
}

TEST(KeyValueRows, TitleRowIsPositionZeroAndTheHorizontalHeader)
{
    TKeyValueRows rows;
    rows.SetTitles("Key", "Value");
    rows.AppendRow("1", "a");
    // The titles do not count as a row, so the first appended row is position 1 and index row 0.
    EXPECT_EQ(rows.RowCount(), 1);
    EXPECT_EQ(rows.Cell(K, 0), "Key");
    EXPECT_EQ(rows.Cell(V, 0), "Value");
    EXPECT_EQ(rows.headerData(K, Qt::Horizontal, Qt::DisplayRole).toString(), "Key");
    EXPECT_EQ(rows.headerData(V, Qt::Horizontal, Qt::DisplayRole).toString(), "Value");
    EXPECT_EQ(rows.data(rows.index(0, V), Qt::DisplayRole).toString(), "a");
}

TEST(KeyValueRows, KeysVersionMovesWithKeysAndRowsOnly)
{
    struct Case {
        const char* Name;
        std::function<void(TKeyValueRows&)> Change;
        bool Bumps;
    };
    // The version tells a holder of key positions when they may be stale. Inserting or removing
    // moves it because positions or keys change, even for an empty key; an append leaves it
    // because the earlier rows stay put. A change of letter case counts too, though the key still
    // matches the same lookups.
    const Case cases[] = {
        {"key rewritten", [](TKeyValueRows& r) { r.SetCell(K, 1, "9"); }, true},
        {"key letter case", [](TKeyValueRows& r) { r.SetCell(K, 2, "0X0A"); }, true},
        {"key through setData", [](TKeyValueRows& r) { r.setData(r.index(0, K), "9"); }, true},
        {"key same text", [](TKeyValueRows& r) { r.SetCell(K, 1, "1"); }, false},
        {"value", [](TKeyValueRows& r) { r.SetCell(V, 1, "changed"); }, false},
        {"value through setData", [](TKeyValueRows& r) { r.setData(r.index(0, V), "changed"); }, false},
        {"append keeps earlier positions", [](TKeyValueRows& r) { r.AppendRow("3", ""); }, false},
        {"insert empty", [](TKeyValueRows& r) { r.InsertEmptyRow(1); }, true},
        {"remove", [](TKeyValueRows& r) { r.RemoveRow(2); }, true},
        {"clear", [](TKeyValueRows& r) { r.Clear(); }, true},
        {"refused key", [](TKeyValueRows& r) { RefusalOf([&] { r.SetCell(K, 1, "0x0a"); }); }, false},
        {"refused append", [](TKeyValueRows& r) { RefusalOf([&] { r.AppendRow("1", ""); }); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TKeyValueRows rows;
        Fill(rows, {{"1", "a"}, {"0x0a", "b"}});
        // Read after Fill, so the setup does not count. The test compares for a difference and
        // does not fix by how much the version moves.
        const quint64 before = rows.KeysVersion();
        c.Change(rows);
        EXPECT_EQ(rows.KeysVersion() != before, c.Bumps);
    }
}

TEST(KeyValueRows, ChangesAreSignalledToViews)
{
    struct Case {
        const char* Name;
        std::function<void(TKeyValueRows&)> Change;
        QStringList Expected;
    };
    // Writing the value a cell already has emits nothing, and Clear emits one reset instead of a
    // removal for the rows.
    const Case cases[] = {
        {"append", [](TKeyValueRows& r) { r.AppendRow("3", "c"); }, {"inserted 2-2"}},
        {"insert empty", [](TKeyValueRows& r) { r.InsertEmptyRow(2); }, {"inserted 1-1"}},
        {"remove", [](TKeyValueRows& r) { r.RemoveRow(1); }, {"removed 0-0"}},
        {"key", [](TKeyValueRows& r) { r.SetCell(K, 2, "9"); }, {"changed 1,0-1,0"}},
        {"value", [](TKeyValueRows& r) { r.SetCell(V, 1, "z"); }, {"changed 0,1-0,1"}},
        {"same value", [](TKeyValueRows& r) { r.SetCell(V, 1, "a"); }, {}},
        {"clear", [](TKeyValueRows& r) { r.Clear(); }, {"reset"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TKeyValueRows rows;
        Fill(rows, {{"1", "a"}, {"2", "b"}});
        SignalLog log(rows);
        c.Change(rows);
        EXPECT_EQ(log.Entries, c.Expected);
    }
}

// An import appends thousands of rows one by one and a form switch rewrites
// every key; both must stay proportional to the row count.
// A rule may fold keys that differ in text into one (numbers in any
// notation), and words its own refusal with the row that holds the key.
TEST(KeyValueRows, AKeyRuleFoldsKeysAndWordsTheRefusal)
{
    TKeyValueRows rows;
    Fill(rows, {{"1", "a"}, {"01", "b"}});  // unique under the default rule
    TKeyValueRows::KeyRule rule;
    // "08" and "008" both fold to "8". The empty key is passed through as it is, because toInt
    // would turn it into 0 and empty keys would then collide with each other.
    rule.Fold = [](const QString& key) { return key.isEmpty() ? key : QString::number(key.toInt()); };
    // Receives the key as it was typed, not folded, and the position of the row that holds it,
    // counted from 1.
    rule.Refusal = [](const QString& key, int holder) { return QStringLiteral("%1 is in row %2").arg(key).arg(holder); };
    // The rows are emptied before the rule changes, because "1" and "01" are separate keys under
    // the default rule but would both fold to "1" under the new one.
    rows.Clear();
    rows.SetKeyRule(rule);
    Fill(rows, {{"7", "a"}, {"8", "b"}});
    EXPECT_EQ(RefusalOf([&] { rows.AppendRow(QStringLiteral("08"), QStringLiteral("c")); }),
              QStringLiteral("08 is in row 2"));
    EXPECT_EQ(RefusalOf([&] { rows.SetCell(K, 1, QStringLiteral("008")); }), QStringLiteral("008 is in row 2"));
    EXPECT_EQ(RefusalOf([&] { rows.SetCell(K, 2, QStringLiteral("08")); }), QString()) << "its own key in another form";
    // FindKey folds what it is given: "0008" becomes "8", which is the key at position 2.
    EXPECT_EQ(rows.FindKey(QStringLiteral("0008")), 2);
    EXPECT_FALSE(rows.setData(rows.index(0, K), QStringLiteral("8")));
    EXPECT_NE(rows.TakeRefusal(), nullptr);
}

TEST(KeyValueRows, TheImportedMarkStaysWithItsRow)
{
    TKeyValueRows rows;
    // The third argument marks the row as imported; the next append leaves it out and its row is
    // unmarked.
    rows.AppendRow(QStringLiteral("1"), QStringLiteral("a"), true);
    rows.AppendRow(QStringLiteral("2"), QStringLiteral("b"));
    rows.InsertEmptyRow(1);
    EXPECT_FALSE(rows.Imported(1));
    EXPECT_TRUE(rows.Imported(2));
    EXPECT_FALSE(rows.Imported(3));
    rows.SetCell(K, 2, QStringLiteral("9"));
    rows.RemoveRow(1);
    EXPECT_TRUE(rows.Imported(1)) << "a new key, another position: still imported";
    // The title position and a position past the two rows left both answer false instead of
    // failing.
    EXPECT_FALSE(rows.Imported(0));
    EXPECT_FALSE(rows.Imported(5));
}

// A tag is the owner's text on a row: it moves with the row like the mark,
// views read it through TagRole and hear of a change, and the key versions
// change with it (an owner's index of keys may depend on it).
TEST(KeyValueRows, ATagStaysWithItsRowAndViewsHearOfIt)
{
    TKeyValueRows rows;
    rows.AppendRow(QStringLiteral("1"), QStringLiteral("a"), true, QStringLiteral("wide"));
    rows.AppendRow(QStringLiteral("2"), QStringLiteral("b"));
    // Moves "wide" to position 2 and the untagged row to position 3.
    rows.InsertEmptyRow(1);
    EXPECT_EQ(rows.Tag(2), QStringLiteral("wide"));
    EXPECT_EQ(rows.Tag(3), QString());
    std::vector<int> heard;  // the row, for every change that names TagRole
    QObject::connect(&rows, &QAbstractItemModel::dataChanged,
                     [&](const QModelIndex& from, const QModelIndex& to, const QList<int>& roles) {
                         // A tag belongs to the whole row, so the change must span both columns
                         // and name TagRole. Other changes are filtered out here.
                         if (roles.contains(TKeyValueRows::TagRole) && from.column() == K && to.column() == V)
                             heard.push_back(from.row() + 1);
                     });
    const quint64 keys = rows.KeysVersion();
    rows.SetTag(3, QStringLiteral("narrow"));
    rows.SetTag(3, QStringLiteral("narrow"));  // no change, nothing heard
    EXPECT_EQ(heard, std::vector<int>{3});
    EXPECT_NE(rows.KeysVersion(), keys);
    rows.RemoveRow(1);
    // With the empty row gone, "narrow" is at position 2 and "wide" at position 1. One is read
    // through the value column and the other through the key column, as either gives the row's
    // tag.
    EXPECT_EQ(rows.data(rows.index(1, V), TKeyValueRows::TagRole).toString(), QStringLiteral("narrow"));
    EXPECT_EQ(rows.data(rows.index(0, K), TKeyValueRows::TagRole).toString(), QStringLiteral("wide"));
    rows.Clear();
    rows.AppendRow(QStringLiteral("1"), QStringLiteral("a"));
    EXPECT_EQ(rows.Tag(1), QString());
}

// A rule's conflict check refuses keys that fold apart but meet another row
// by what the owner reads into the tag, on every way a key arrives.
TEST(KeyValueRows, AConflictRuleRefusesKeysThatMeetAnotherRow)
{
    TKeyValueRows rows;
    TKeyValueRows::KeyRule rule;
    // A tag "+n" makes a row stand for its key and the n keys after it.
    rule.Conflict = [&rows](const QString& key, const QString& tag, int position) {
        const int first = key.toInt();
        // Tag "+3" on key 10 gives 10 to 13. An empty tag yields 0, so the row stands for its key
        // alone.
        const int last = first + tag.mid(1).toInt();
        for (int other = 1; other <= rows.RowCount(); ++other) {
            const int otherFirst = rows.Cell(K, other).toInt();
            const int otherLast = otherFirst + rows.Tag(other).mid(1).toInt();
            // Two ranges overlap when each starts no later than the other ends: 18 with "+2"
            // covers 18 to 20 and meets row 2 at 20, but not row 1, which ends at 13. The row
            // being written and rows with empty keys are skipped.
            if (other != position && !rows.Cell(K, other).isEmpty() && first <= otherLast && otherFirst <= last)
                return QStringLiteral("%1 meets row %2").arg(key).arg(other);
        }
        return QString();
    };
    rows.SetKeyRule(rule);
    rows.AppendRow(QStringLiteral("10"), QStringLiteral("a"), false, QStringLiteral("+3"));
    rows.AppendRow(QStringLiteral("20"), QStringLiteral("b"));
    EXPECT_EQ(RefusalOf([&] { rows.AppendRow(QStringLiteral("12"), QStringLiteral("c")); }),
              QStringLiteral("12 meets row 1"));
    EXPECT_EQ(RefusalOf([&] { rows.AppendRow(QStringLiteral("18"), QStringLiteral("c"), false, QStringLiteral("+2")); }),
              QStringLiteral("18 meets row 2"));
    EXPECT_EQ(RefusalOf([&] { rows.SetCell(K, 2, QStringLiteral("13")); }), QStringLiteral("13 meets row 1"));
    EXPECT_EQ(RefusalOf([&] { rows.SetCell(K, 1, QStringLiteral("11")); }), QString()) << "a row never meets itself";
    // Row 1 now starts at 11 and its "+3" reaches 14, so 14 is refused here; before the rewrite it
    // ended at 13.
    EXPECT_FALSE(rows.setData(rows.index(1, K), QStringLiteral("14")));
    EXPECT_EQ(ExceptionText(rows.TakeRefusal()), QStringLiteral("14 meets row 1"));
    EXPECT_EQ(rows.RowCount(), 2);
    EXPECT_EQ(rows.Cell(K, 2), QStringLiteral("20"));
}

// What the program shows in the row the operator holds waits for the hold to
// end; a program write through SetCell is newer and drops it.
TEST(KeyValueRows, AValueShownInAHeldRowWaitsForTheHoldToEnd)
{
    struct Case {
        const char* name;
        std::function<void(TKeyValueRows&)> end;
        std::vector<Pair> after;
    };
    // Hold takes a position, and 0 means no row is held. Ending or moving the hold writes the
    // value kept back, if there still is one.
    const Case cases[] = {
        {"hold ended", [](TKeyValueRows& r) { r.Hold(0); }, {{"1", "a"}, {"2", "shown"}}},
        {"hold moved to another row", [](TKeyValueRows& r) { r.Hold(1); }, {{"1", "a"}, {"2", "shown"}}},
        {"a program write first",
         [](TKeyValueRows& r) {
             r.SetCell(V, 2, QStringLiteral("stored"));
             r.Hold(0);
         },
         {{"1", "a"}, {"2", "stored"}}},
        {"taken back",
         [](TKeyValueRows& r) {
             // Taking the value hands it to the caller and forgets it, so ending the hold leaves
             // "b" in the cell.
             EXPECT_EQ(r.TakeKeptBack(), std::optional<QString>(QStringLiteral("shown")));
             r.Hold(0);
         },
         {{"1", "a"}, {"2", "b"}}},
        {"row inserted above",
         [](TKeyValueRows& r) {
             // The hold follows its row from 2 to 3 and back again, and the waiting value goes
             // along with it.
             r.InsertEmptyRow(1);
             EXPECT_EQ(r.Held(), 3);
             r.RemoveRow(1);
             r.Hold(0);
         },
         {{"1", "a"}, {"2", "shown"}}},
        {"held row removed",
         [](TKeyValueRows& r) {
             // Removing the held row ends the hold and discards its waiting value, so nothing
             // lands in the row that remains.
             r.RemoveRow(2);
             EXPECT_EQ(r.Held(), 0);
             r.Hold(0);
         },
         {{"1", "a"}}},
    };
    for (const Case& c : cases) {
        TKeyValueRows rows;
        Fill(rows, {{"1", "a"}, {"2", "b"}});
        rows.Hold(2);
        // Of two values shown during one hold the later replaces the earlier, so "first" does not
        // appear in the expected rows. Showing a value in row 1, which is not held, must not
        // disturb the one waiting for row 2.
        rows.ShowValue(2, QStringLiteral("first"));
        rows.ShowValue(2, QStringLiteral("shown"));
        rows.ShowValue(1, QStringLiteral("a"));
        EXPECT_EQ(rows.Cell(V, 2), QStringLiteral("b")) << c.name;
        c.end(rows);
        EXPECT_EQ(Snapshot(rows), c.after) << c.name;
    }
}

TEST(KeyValueRows, FiftyThousandRowsAppendAndRewriteKeyByKey)
{
    // A search through the rows on each append would cost over a billion comparisons at this size.
    // No time limit is asserted, so such a slowdown shows up as a long run, not as a failure.
    constexpr int count = 50000;
    TKeyValueRows rows;
    for (int i = 0; i < count; ++i)
        rows.AppendRow(QString::number(i), QString::number(i % 7));
    ASSERT_EQ(rows.RowCount(), count);

    // The new keys start with "0x", so they cannot collide with the decimal keys not yet
    // rewritten. Position 50000 gets 49999 in five hex digits, "0x0c34f".
    for (int position = 1; position <= count; ++position)
        rows.SetCell(K, position, QStringLiteral("0x%1").arg(position - 1, 5, 16, QLatin1Char('0')));

    EXPECT_EQ(rows.Cell(K, count), "0x0c34f");
    EXPECT_TRUE(rows.KeyTakenElsewhere("0X0C34F", 0));
    // The old decimal key "49999" must have been released when its row was rewritten.
    EXPECT_FALSE(rows.KeyTakenElsewhere(QString::number(count - 1), 0));
    EXPECT_EQ(RefusalOf([&] { rows.AppendRow("0x00000", ""); }), DuplicateKeyMessage("0x00000"));
}

}  // namespace

// TPendingChange: the states of a list editor's row change, driven as the
// editor drives them, over a real row model and no widget.
#include "framework/KeyValueRows.h"
#include "framework/PendingChange.h"
#include "support/QtPrinters.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <utility>
#include <vector>

namespace {

using State = TPendingChange::State;
using Texts = TPendingChange::RowTexts;
using Pair = std::pair<const char*, const char*>;
using Cell = std::pair<int, int>;  // position, column; {0, -1} for none
constexpr int K = TKeyValueRows::KeyColumn;
constexpr int V = TKeyValueRows::ValueColumn;
// Position 0 makes Index return an invalid model index, so None works both as "no current cell"
// passed to the change and as the value PendingCell gives when nothing is pending.
constexpr Cell None{0, -1};

// What the editor does to the change, or what happens to the rows under it.
struct Step {
    enum Kind {
        Commit,                 // the operator commits Text in (Position, Column)
        CommitWhileValidating,  // validate of the pending cell runs and a commit to (Position, Column) happens meanwhile
        Passed,
        Refused,
        ProgramMove,  // the program makes (Position, Column) current; position 0 for no current cell
        RowRemoved,
        RowInserted,  // an empty row before Position
        Dropped,
    } What;
    // The defaults let a table write {Step::Passed} alone, since that step reads no cell, or
    // {Step::ProgramMove, 0} for no current cell, where the column no longer matters.
    int Position = 0;
    int Column = K;
    const char* Text = "";
};

Step CommitAt(int position, int column, const char* text)
{
    return {Step::Commit, position, column, text};
}

}  // namespace

// Stands between the two unnamed namespaces because GoogleTest finds a printer by
// argument-dependent lookup, which does not look inside an unnamed namespace. With it a failed
// comparison names the state.
std::ostream& operator<<(std::ostream& out, State state)
{
    switch (state) {
    case State::Clean: return out << "Clean";
    case State::Changed: return out << "Changed";
    case State::Refused: return out << "Refused";
    }
    // Only a value outside the three enumerators gets here. The switch has no default, so a
    // compiler can warn when a state is added without a name.
    return out << int(state);
}

// GoogleTest calls this for the texts held in a std::optional as well, so a mismatch in what Undo
// returns shows both key and value.
void PrintTo(const Texts& texts, std::ostream* out)
{
    *out << "{\"" << texts.Key.toStdString() << "\", \"" << texts.Value.toStdString() << "\"}";
}

namespace {

class PendingChangeTest : public ::testing::Test {
public:
    // One fixture object runs all cases of a table, so rows and change are both started afresh;
    // otherwise a cell left pending by one case would carry over into the next. The rows are
    // filled through the model alone, so the change hears of nothing before the first step.
    void Start(const std::vector<Pair>& rows, const std::vector<Step>& steps)
    {
        Rows.Clear();
        Change = {};
        for (const auto& [key, value] : rows)
            Rows.AppendRow(QString::fromUtf8(key), QString::fromUtf8(value));
        for (const Step& step : steps)
            Apply(step);
    }

    // Positions count from 1 and model rows from 0: {2, V} is model row 1. The index is valid only
    // for the rows as they are now, so it is made after the steps that insert or remove rows.
    QModelIndex Index(Cell cell) const
    {
        return cell.first > 0 ? Rows.index(cell.first - 1, cell.second) : QModelIndex();
    }
    // The reverse of Index: model row 1 comes back as position 2. It reads the cell anew at each
    // call, so a row inserted or removed above shows up as a shifted position.
    Cell PendingCell() const
    {
        const QModelIndex cell = Change.Cell();
        return cell.isValid() ? Cell{cell.row() + 1, cell.column()} : None;
    }
    // The pending row's value text, as the editor reads it for its questions.
    QString PendingValue() const { return Change.Pending() ? Rows.Cell(V, Change.Cell().row() + 1) : QString(); }

    TKeyValueRows Rows;
    TPendingChange Change;

private:
    // The texts are read before the cell is overwritten, because afterwards the old text is gone
    // from the model, and these are the texts that Undo is expected to give back. The change is
    // told last, when the model already holds the new text.
    void Commit(const Step& step)
    {
        const Texts before{Rows.Cell(K, step.Position), Rows.Cell(V, step.Position)};
        Rows.SetCell(step.Column, step.Position, QString::fromUtf8(step.Text));
        Change.Committed(Index({step.Position, step.Column}), before);
    }
    void Apply(const Step& step)
    {
        switch (step.What) {
        case Step::Commit: Commit(step); break;
        case Step::CommitWhileValidating: {
            // The cell is kept from before the commit, because the commit makes another cell the
            // pending one. Passing Change.Cell() afterwards would report the new commit as
            // validated. In the table (2, V) passes while (3, K) has been committed, and (3, K)
            // must stay pending.
            const QPersistentModelIndex validated = Change.Cell();
            Commit(step);
            Change.ValidatePassed(validated);
            break;
        }
        case Step::Passed: Change.ValidatePassed(Change.Cell()); break;
        case Step::Refused: Change.ValidateRefused(); break;
        case Step::ProgramMove: Change.CurrentMovedTo(Index({step.Position, step.Column})); break;
        // Here and for an insert only the model is touched and the change gets no call, so the
        // cases expect it to follow the rows by itself: the cell shifts with its row, and removing
        // that row ends the change.
        case Step::RowRemoved: Rows.RemoveRow(step.Position); break;
        case Step::RowInserted: Rows.InsertEmptyRow(step.Position); break;
        case Step::Dropped: Change.Dropped(); break;
        }
    }
};

const std::vector<Pair> ThreeRows{{"1", "a"}, {"2", "b"}, {"3", "c"}};

TEST_F(PendingChangeTest, EventsLeadToTheStateAndCell)
{
    struct Case {
        const char* Name;
        std::vector<Step> Steps;
        State After;
        // None exactly where After is Clean; a refused change keeps its cell.
        Cell Pending;
    };
    const Case cases[] = {
        {"nothing committed", {}, State::Clean, None},
        {"a commit", {CommitAt(2, V, "x")}, State::Changed, {2, V}},
        {"a second commit in the row is the cell noted", {CommitAt(2, K, "20"), CommitAt(2, V, "x")}, State::Changed, {2, V}},
        {"validate passed", {CommitAt(2, V, "x"), {Step::Passed}}, State::Clean, None},
        {"validate refused", {CommitAt(2, V, "x"), {Step::Refused}}, State::Refused, {2, V}},
        {"a commit after a refusal", {CommitAt(2, V, "x"), {Step::Refused}, CommitAt(2, V, "y")}, State::Changed, {2, V}},
        {"a commit while validate ran stays pending",
         {CommitAt(2, V, "x"), {Step::CommitWhileValidating, 3, K, "30"}},
         State::Changed,
         {3, K}},
        {"the program moves within the row", {CommitAt(2, K, "20"), {Step::ProgramMove, 2, V}}, State::Changed, {2, K}},
        {"the program moves to another row", {CommitAt(2, K, "20"), {Step::ProgramMove, 3, K}}, State::Clean, None},
        {"the program leaves no current cell", {CommitAt(2, K, "20"), {Step::ProgramMove, 0}}, State::Clean, None},
        {"the program moves off a refused row",
         {CommitAt(2, V, "x"), {Step::Refused}, {Step::ProgramMove, 1, V}},
         State::Clean,
         None},
        {"the row removed", {CommitAt(2, V, "x"), {Step::RowRemoved, 2}}, State::Clean, None},
        {"a refused row removed", {CommitAt(2, V, "x"), {Step::Refused}, {Step::RowRemoved, 2}}, State::Clean, None},
        {"a row removed above moves the cell up", {CommitAt(2, V, "x"), {Step::RowRemoved, 1}}, State::Changed, {1, V}},
        {"a row inserted above moves the cell down", {CommitAt(2, V, "x"), {Step::RowInserted, 1}}, State::Changed, {3, V}},
        {"a row removed below leaves the cell", {CommitAt(2, V, "x"), {Step::RowRemoved, 3}}, State::Changed, {2, V}},
        {"dropped", {CommitAt(2, V, "x"), {Step::Refused}, {Step::Dropped}}, State::Clean, None},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Start(ThreeRows, c.Steps);
        EXPECT_EQ(Change.Now(), c.After);
        // Pending() must agree with the state in both directions: true for Changed and Refused
        // alike, false for Clean.
        EXPECT_EQ(Change.Pending(), c.After != State::Clean);
        EXPECT_EQ(PendingCell(), c.Pending);
    }
}

// Escape after a refusal gives back the row as it was before its first change
// since the last validate that passed.
TEST_F(PendingChangeTest, UndoGivesBackTheRowBeforeTheRefusedChange)
{
    struct Case {
        const char* Name;
        std::vector<Pair> Start;
        std::vector<Step> Steps;
        Cell Current;  // where Escape is pressed
        // No value where Undo must decline: the change is not refused, or Escape comes in another
        // row, without a current cell, or after the row has gone.
        std::optional<Texts> Undone;
        // An undo that gives texts back leaves the change Clean; one that declines leaves the
        // state as the steps made it.
        State After;
    };
    // With key and value both changed, the first commit hands over {"2", "b"} and the second
    // {"20", "b"}; Undo must return the first. After a pass the count starts again: the next
    // commit hands over {"2", "x"}, so the accepted "x" survives the undo.
    const Case cases[] = {
        {"a refused value", ThreeRows, {CommitAt(2, V, "x"), {Step::Refused}}, {2, V}, Texts{"2", "b"}, State::Clean},
        {"key and value changed, then refused",
         ThreeRows,
         {CommitAt(2, K, "20"), CommitAt(2, V, "x"), {Step::Refused}},
         {2, K},
         Texts{"2", "b"},
         State::Clean},
        {"a change after a passed one",
         ThreeRows,
         {CommitAt(2, V, "x"), {Step::Passed}, CommitAt(2, V, "y"), {Step::Refused}},
         {2, V},
         Texts{"2", "x"},
         State::Clean},
        {"a change after one the program dropped in another row",
         ThreeRows,
         {CommitAt(1, V, "x"), {Step::ProgramMove, 2, V}, CommitAt(2, V, "y"), {Step::Refused}},
         {2, V},
         Texts{"2", "b"},
         State::Clean},
        {"a new row typed",
         {{"1", "a"}},
         {{Step::RowInserted, 2}, CommitAt(2, K, "200"), {Step::Refused}},
         {2, V},
         Texts{"", ""},
         State::Clean},
        {"a refused row moved down by an insert",
         ThreeRows,
         {CommitAt(2, V, "x"), {Step::Refused}, {Step::RowInserted, 1}},
         {3, V},
         Texts{"2", "b"},
         State::Clean},
        {"changed, not refused", ThreeRows, {CommitAt(2, V, "x")}, {2, V}, std::nullopt, State::Changed},
        {"refused, Escape in another row",
         ThreeRows,
         {CommitAt(2, V, "x"), {Step::Refused}},
         {1, V},
         std::nullopt,
         State::Refused},
        {"refused, no current cell", ThreeRows, {CommitAt(2, V, "x"), {Step::Refused}}, None, std::nullopt, State::Refused},
        {"refused, then the row removed",
         ThreeRows,
         {CommitAt(2, V, "x"), {Step::Refused}, {Step::RowRemoved, 2}},
         {2, V},
         std::nullopt,
         State::Clean},
        {"nothing committed", ThreeRows, {}, {2, V}, std::nullopt, State::Clean},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Start(c.Start, c.Steps);
        // Undo comes before the state check because it changes the state itself. The index is made
        // here, after the steps, so {3, V} means the row that an insert has moved down.
        EXPECT_EQ(Change.Undo(Index(c.Current)), c.Undone);
        EXPECT_EQ(Change.Now(), c.After);
    }
}

// A row whose value is still empty is being typed: moves within it do not
// validate; leaving it, or any move once the value is filled in, does.
TEST_F(PendingChangeTest, MovesWithinTheRowBeingTypedDoNotValidate)
{
    struct Case {
        const char* Name;
        std::vector<Step> Steps;
        Cell Target;  // None: the move leaves the cells
        // Not the opposite of LeaveValidates: after a pass, or with nothing committed, both are
        // false, as there is nothing left to validate.
        bool StaysInRowBeingTyped;
        bool LeaveValidates;
    };
    // Row 2 is new and empty; the operator types its key first.
    const Step key = CommitAt(2, K, "200");
    // What counts is the pending row's value text, not whether the row is new: typing the value
    // before the key makes a move within the row validate, and emptying the value of old row 1
    // makes it a row being typed.
    const Case cases[] = {
        {"key to the empty value", {key}, {2, V}, true, false},
        {"key to itself", {key}, {2, K}, true, false},
        {"value back to the key", {key, {Step::ProgramMove, 2, V}}, {2, K}, true, false},
        {"key to another row", {key}, {1, K}, false, true},
        {"key out of the cells", {key}, None, false, true},
        {"within the row once the value is filled in", {key, CommitAt(2, V, "5")}, {2, K}, false, true},
        {"a value typed first, then the key", {CommitAt(2, V, "5"), CommitAt(2, K, "200")}, {2, V}, false, true},
        {"within the row after a refusal", {key, {Step::Refused}}, {2, V}, true, false},
        {"out of the row after a refusal", {key, {Step::Refused}}, {1, V}, false, true},
        {"within the row after a pass", {key, {Step::Passed}}, {2, V}, false, false},
        {"nothing pending", {}, {1, K}, false, false},
        {"nothing pending, out of the cells", {}, None, false, false},
        {"an old row whose value was emptied", {CommitAt(1, V, "")}, {1, K}, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Start({{"1", "a"}, {"", ""}}, c.Steps);
        // Made after Start, which clears and refills the model; an index from before would not
        // belong to the new rows.
        const QModelIndex target = Index(c.Target);
        // Both questions get the value text read from the model after the steps, an empty string
        // when nothing is pending. They are asked one after the other on the same change, so
        // neither may alter the answer of the other.
        EXPECT_EQ(Change.StaysInRowBeingTyped(target, PendingValue()), c.StaysInRowBeingTyped);
        EXPECT_EQ(Change.LeaveValidates(target, PendingValue()), c.LeaveValidates);
    }
}

}  // namespace

// TValueListEditor driven as the operator drives it: keys and mouse clicks on
// a real widget (offscreen), next to a line edit that can take the focus.
#include "framework/Application.h"
#include "framework/Exception.h"
#include "framework/ValueListEditor.h"
#include "support/RowMenu.h"
#include "support/WaitUntil.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeySequence>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QScrollBar>
#include <QStyle>
#include <QTest>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace {

using Pair = std::pair<std::string, std::string>;
using Texts = std::vector<std::string>;
using Rows = std::vector<Pair>;
constexpr int K = TKeyValueRows::KeyColumn;
constexpr int V = TKeyValueRows::ValueColumn;

struct Validation {
    int Column;
    int Position;
    QString Key;
    QString Value;
    bool operator==(const Validation& o) const
    {
        return Column == o.Column && Position == o.Position && Key == o.Key && Value == o.Value;
    }
};

std::ostream& operator<<(std::ostream& out, const Validation& v)
{
    return out << "{col " << v.Column << ", pos " << v.Position << ", '" << v.Key.toStdString() << "', '"
               << v.Value.toStdString() << "'}";
}

// Members are public: the case tables drive the fixture from lambdas.
class ValueListEditorTest : public ::testing::Test {
public:
    void SetUp() override
    {
        ASSERT_NE(Application(), nullptr);
        Application()->SetErrorBox([this](const QString& message) { Errors.push_back(message.toStdString()); });

        Window = std::make_unique<QWidget>();
        auto* layout = new QHBoxLayout(Window.get());
        List = new TValueListEditor;
        Side = new QLineEdit;
        layout->addWidget(List);
        layout->addWidget(Side);
        Window->resize(420, 320);
        List->OnValidate = [this](TValueListEditor* sender, int column, int position, const QString& key,
                                  const QString& value) {
            EXPECT_EQ(sender, List);
            Validations.push_back({column, position, key, value});
            if (!RefuseWith.isEmpty())
                throw EConvertError(RefuseWith);
        };
        Window->show();
        Window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(Window.get()));
        List->setFocus();
        ASSERT_TRUE(WaitUntil([&] { return List->hasFocus(); }));
    }

    void TearDown() override
    {
        Window.reset();
        Application()->SetErrorBox({});
    }

    void Fill(const Rows& rows)
    {
        for (const auto& [key, value] : rows)
            List->Rows().AppendRow(QString::fromStdString(key), QString::fromStdString(value));
    }
    Rows Snapshot() const
    {
        Rows out;
        for (int position = 1; position <= List->RowCount(); ++position)
            out.emplace_back(List->Cells(K, position).toStdString(), List->Cells(V, position).toStdString());
        return out;
    }
    QModelIndex Cell(int position, int column) const { return List->model()->index(position - 1, column); }
    void Select(int position, int column) { List->setCurrentIndex(Cell(position, column)); }
    std::pair<int, int> Current() const
    {
        const QModelIndex current = List->currentIndex();
        return current.isValid() ? std::pair{current.row() + 1, current.column()} : std::pair{0, -1};
    }

    // Keys go where the operator's keys go: to the focus widget.
    static QWidget* FocusTarget() { return QApplication::focusWidget(); }
    void Press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        QWidget* target = FocusTarget();
        ASSERT_NE(target, nullptr);
        QTest::keyClick(target, key, modifiers);
    }
    // Typing over the current cell opens its editor with the first character.
    void Type(const QString& text)
    {
        for (const QChar ch : text) {
            QWidget* target = FocusTarget();
            ASSERT_NE(target, nullptr);
            QTest::keyClick(target, ch.toLatin1());
        }
    }
    void ClickCell(int position, int column)
    {
        QTest::mouseClick(List->viewport(), Qt::LeftButton, {}, List->visualRect(Cell(position, column)).center());
    }
    void DoubleClickCell(int position, int column)
    {
        const QPoint point = List->visualRect(Cell(position, column)).center();
        QTest::mousePress(List->viewport(), Qt::LeftButton, {}, point);
        QTest::mouseRelease(List->viewport(), Qt::LeftButton, {}, point);
        QTest::mouseDClick(List->viewport(), Qt::LeftButton, {}, point);
        QTest::mouseRelease(List->viewport(), Qt::LeftButton, {}, point);
    }
    void ClickBelowRows()
    {
        const QRect last = List->visualRect(Cell(List->RowCount(), K));
        const QPoint point(last.center().x(), last.bottom() + 3 * TValueListEditor::RowHeight);
        ASSERT_TRUE(List->viewport()->rect().contains(point));
        QTest::mouseClick(List->viewport(), Qt::LeftButton, {}, point);
    }
    bool EditorHasFocus() const { return List->CellEditor() && List->CellEditor()->hasFocus(); }

    std::unique_ptr<QWidget> Window;
    TValueListEditor* List = nullptr;
    QLineEdit* Side = nullptr;
    Texts Errors;  // messages the application's error box showed
    std::vector<Validation> Validations;
    QString RefuseWith;  // OnValidate throws with this message when not empty
};

// Ways for the operator to leave the cell being edited, with the cell that is
// current afterwards when the leave is let through (the same cell when the focus
// goes elsewhere or the press hits the cell itself). The list has three rows and
// the edit is in position 2.
struct Leave {
    const char* Name;
    // The text committed before leaving, the cell editor closed and the
    // change waiting: the focus handed back to the list (Enter stores at once).
    bool EnterFirst;
    std::function<void(ValueListEditorTest&)> Do;
    std::pair<int, int> Lands;
};

class ValueListEditorLeaveTest : public ValueListEditorTest {
protected:
    static std::vector<Leave> Leaves(int column)
    {
        const int other = column == K ? V : K;
        const std::pair<int, int> next = column == K ? std::pair{2, V} : std::pair{3, K};
        const std::pair<int, int> stay{2, column};
        return {
            {"Tab", false, [](auto& t) { t.Press(Qt::Key_Tab); }, next},
            {"Down", false, [](auto& t) { t.Press(Qt::Key_Down); }, {3, column}},
            {"Up", false, [](auto& t) { t.Press(Qt::Key_Up); }, {1, column}},
            {"click on another cell", false, [other](auto& t) { t.ClickCell(1, other); }, {1, other}},
            {"double click on another cell", false, [other](auto& t) { t.DoubleClickCell(1, other); }, {1, other}},
            {"click into the side box", false, [](auto& t) { QTest::mouseClick(t.Side, Qt::LeftButton); }, stay},
            {"focus set on the side box", false, [](auto& t) { t.Side->setFocus(); }, stay},
            {"committed, then Tab", true, [](auto& t) { t.Press(Qt::Key_Tab); }, next},
            {"committed, then Down", true, [](auto& t) { t.Press(Qt::Key_Down); }, {3, column}},
            {"committed, then click on another cell", true, [other](auto& t) { t.ClickCell(3, other); }, {3, other}},
            {"committed, then press on the same cell", true, [column](auto& t) { t.ClickCell(2, column); }, stay},
            {"committed, then press below the rows", true, [](auto& t) { t.ClickBelowRows(); }, stay},
            {"committed, then click into the side box", true,
             [](auto& t) { QTest::mouseClick(t.Side, Qt::LeftButton); }, stay},
        };
    }
};

TEST_F(ValueListEditorTest, TitlesColumnsAndRowsLookAsTheWindowExpects)
{
    Fill({{"1", "a"}, {"2", "b"}, {"3", "c"}});
    EXPECT_EQ(List->Cells(K, 0), QStringLiteral("寄存器地址"));
    EXPECT_EQ(List->Cells(V, 0), QStringLiteral("寄存器值"));
    EXPECT_EQ(List->model()->headerData(K, Qt::Horizontal).toString(), QStringLiteral("寄存器地址"));
    EXPECT_EQ(List->model()->headerData(V, Qt::Horizontal).toString(), QStringLiteral("寄存器值"));
    EXPECT_EQ(List->columnWidth(K), 70);
    EXPECT_EQ(List->columnWidth(K) + List->columnWidth(V), List->viewport()->width()) << "the values take the rest";
    EXPECT_TRUE(List->horizontalHeader()->isVisible());
    EXPECT_FALSE(List->verticalHeader()->isVisible());
    EXPECT_EQ(List->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    EXPECT_EQ(List->verticalScrollBarPolicy(), Qt::ScrollBarAsNeeded);
    for (int row = 0; row < 3; ++row)
        EXPECT_EQ(List->rowHeight(row), TValueListEditor::RowHeight) << row;
    EXPECT_EQ(List->selectionMode(), QAbstractItemView::ExtendedSelection) << "rows are chosen together";
}

TEST_F(ValueListEditorTest, BothColumnsAreEditedInPlace)
{
    Fill({{"1", "a"}});
    struct Case {
        const char* Name;
        int StartColumn;  // current cell before opening the editor
        std::function<void(ValueListEditorTest&)> OpenAndType;
        Pair Expected;
    };
    const Case cases[] = {
        {"typing over the key", K, [](auto& t) { t.Type("7"); }, {"7", "a"}},
        {"F2 on the value",
         V,
         [](auto& t) {
             t.Press(Qt::Key_F2);
             t.Press(Qt::Key_End);
             t.Type("z");
         },
         {"7", "az"}},
        {"double click on the key from the value",
         V,
         [](auto& t) {
             t.DoubleClickCell(1, K);
             t.Press(Qt::Key_End);
             t.Type("8");
         },
         {"78", "az"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Select(1, c.StartColumn);
        c.OpenAndType(*this);
        ASSERT_TRUE(EditorHasFocus());
        Press(Qt::Key_Enter);
        EXPECT_EQ(List->CellEditor(), nullptr);
        EXPECT_EQ(Snapshot(), Rows{c.Expected});
    }
}

TEST_F(ValueListEditorTest, InsertAndDownAddRowsOnlyUnderAKey)
{
    struct Case {
        const char* Name;
        Rows Start;
        int Position;  // current row, 0 for none
        int Column;
        Qt::Key Key;
        Rows Expected;
        std::pair<int, int> Lands;
    };
    const Rows two{{"1", "a"}, {"2", "b"}};
    const Case cases[] = {
        {"Insert, no rows", {}, 0, K, Qt::Key_Insert, {{"", ""}}, {1, K}},
        {"Down, no rows", {}, 0, K, Qt::Key_Down, {{"", ""}}, {1, K}},
        {"Insert before the current row", two, 2, V, Qt::Key_Insert, {{"1", "a"}, {"", ""}, {"2", "b"}}, {2, K}},
        {"Insert before the first row", two, 1, K, Qt::Key_Insert, {{"", ""}, {"1", "a"}, {"2", "b"}}, {1, K}},
        {"Insert under an empty key", {{"1", "a"}, {"", "x"}}, 2, V, Qt::Key_Insert, {{"1", "a"}, {"", "x"}}, {2, V}},
        {"Down on the last row", two, 2, V, Qt::Key_Down, {{"1", "a"}, {"2", "b"}, {"", ""}}, {3, K}},
        {"Down on a last row with an empty key", {{"1", "a"}, {"", "x"}}, 2, K, Qt::Key_Down, {{"1", "a"}, {"", "x"}}, {2, K}},
        {"Down inside the list", two, 1, V, Qt::Key_Down, two, {2, V}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        List->Rows().Clear();
        Fill(c.Start);
        if (c.Position > 0)
            Select(c.Position, c.Column);
        Press(c.Key);
        EXPECT_EQ(Snapshot(), c.Expected);
        EXPECT_EQ(Current(), c.Lands);
        EXPECT_TRUE(Errors.empty());
    }
}

TEST_F(ValueListEditorTest, InsertAndDownWaitForAPassingValidate)
{
    struct Case {
        Qt::Key Key;
        Rows Expected;
        std::pair<int, int> Lands;
    };
    const Case cases[] = {
        {Qt::Key_Insert, {{"1", "a"}, {"", ""}, {"2", "bad"}}, {2, K}},
        {Qt::Key_Down, {{"1", "a"}, {"2", "bad"}, {"", ""}}, {3, K}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(QKeySequence(c.Key).toString().toStdString());
        List->Rows().Clear();
        Fill({{"1", "a"}, {"2", "b"}});
        Errors.clear();
        Select(2, V);
        Type("bad");
        RefuseWith = "no";
        Press(c.Key);
        EXPECT_EQ(Errors, Texts{"no"});
        EXPECT_EQ(Snapshot(), (Rows{{"1", "a"}, {"2", "bad"}}));
        EXPECT_EQ(Current(), (std::pair{2, V}));
        EXPECT_TRUE(EditorHasFocus());

        RefuseWith.clear();
        Press(c.Key);
        EXPECT_EQ(Snapshot(), c.Expected);
        EXPECT_EQ(Current(), c.Lands);
        EXPECT_EQ(Errors.size(), 1u);
    }
}

// The operator builds a list from nothing: Down, a key, Down, a key, ...
TEST_F(ValueListEditorTest, TypingKeysRowByRowBuildsTheList)
{
    Press(Qt::Key_Down);
    Type("0x10");
    Press(Qt::Key_Tab);
    Type("5");
    Press(Qt::Key_Down);  // from the value cell of the last row: a new row
    Type("0x11");
    Press(Qt::Key_Down);
    EXPECT_EQ(Snapshot(), (Rows{{"0x10", "5"}, {"0x11", ""}, {"", ""}}));
    EXPECT_EQ(Current(), (std::pair{3, K}));
    // Tab from a new key to its empty value is no leave; the row is checked
    // when it is left, with both texts.
    EXPECT_EQ(Validations, (std::vector<Validation>{{V, 1, "0x10", "5"}, {K, 2, "0x11", ""}}));

    Press(Qt::Key_Up);  // leaves the new empty row, which goes away
    EXPECT_EQ(Snapshot(), (Rows{{"0x10", "5"}, {"0x11", ""}}));
    EXPECT_EQ(Current(), (std::pair{2, K}));
    EXPECT_TRUE(Errors.empty());
}

// A row typed by hand: the key, a move to the still empty value, the value,
// then the row is left in one of the operator's ways and checked once, with
// both texts. A validate that needs both numbers (as the window's does) would
// refuse the row if it were checked on the way from key to value.
class TypedRowTest : public ValueListEditorTest {
public:
    void SetUp() override
    {
        ValueListEditorTest::SetUp();
        List->OnValidate = [this](TValueListEditor*, int column, int position, const QString& key, const QString& value) {
            Validations.push_back({column, position, key, value});
            for (const QString& text : {key, value}) {
                if (text.isEmpty() || text.startsWith(u'x'))
                    throw EConvertError(QStringLiteral("'%1' is not a valid integer value").arg(text));
            }
        };
        Fill({{"1", "a"}});
        Select(1, V);
    }
    // Starts a case of a table: no cell editor left open by the case before.
    void Restart(const Rows& rows)
    {
        if (List->CellEditor())
            Press(Qt::Key_Escape);
        List->Rows().Clear();
        Fill(rows);
        List->setFocus();
        Select(1, V);
        Validations.clear();
        Errors.clear();
    }
    // Down on the last row adds a row; the key is typed and the operator moves on.
    void TypeKeyAndMove(const std::function<void(ValueListEditorTest&)>& toValue)
    {
        Press(Qt::Key_Down);
        Type("200");
        toValue(*this);
    }
};

TEST_F(TypedRowTest, MovingFromTheKeyToTheEmptyValueDoesNotValidate)
{
    struct Case {
        const char* Name;
        std::function<void(ValueListEditorTest&)> ToValue;
    };
    const Case cases[] = {
        {"Tab", [](auto& t) { t.Press(Qt::Key_Tab); }},
        {"click on the value cell", [](auto& t) { t.ClickCell(2, V); }},
        {"double click on the value cell", [](auto& t) { t.DoubleClickCell(2, V); }},
        {"committed, then Right",
         [](auto& t) {
             t.Press(Qt::Key_Enter);
             t.Press(Qt::Key_Right);
         }},
        {"Tab, Shift+Tab back to the key, Tab again",
         [](auto& t) {
             t.Press(Qt::Key_Tab);
             t.Press(Qt::Key_Backtab);
             t.Press(Qt::Key_Tab);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Restart({{"1", "a"}});
        TypeKeyAndMove(c.ToValue);
        EXPECT_EQ(Current(), (std::pair{2, V}));
        EXPECT_TRUE(Validations.empty());
        EXPECT_TRUE(List->ValidatePending());
        EXPECT_EQ(Snapshot(), (Rows{{"1", "a"}, {"200", ""}}));
        // Typing over the cell (an open editor takes the text as it is).
        if (List->CellEditor())
            Press(Qt::Key_Escape);
        Type("555");
        Press(Qt::Key_Up);
        EXPECT_EQ(Validations, (std::vector<Validation>{{V, 2, "200", "555"}}));
        EXPECT_EQ(Current(), (std::pair{1, V}));
        EXPECT_FALSE(List->ValidatePending());
    }
    EXPECT_TRUE(Errors.empty());
}

TEST_F(TypedRowTest, TheRowIsValidatedWhenItIsLeft)
{
    // The list holds "1" and the new row 2; the operator is on row 2's value.
    struct Case {
        const char* Name;
        std::function<void(ValueListEditorTest&)> Leave;
    };
    const Case cases[] = {
        {"Up", [](auto& t) { t.Press(Qt::Key_Up); }},
        {"committed, then Up",
         [](auto& t) {
             t.Press(Qt::Key_Enter);
             t.Press(Qt::Key_Up);
         }},
        {"Tab past the row's end", [](auto& t) { t.Press(Qt::Key_Tab); }},
        {"click on another row", [](auto& t) { t.ClickCell(1, K); }},
        {"click below the rows", [](auto& t) { t.ClickBelowRows(); }},
        {"focus to the side box", [](auto& t) { QTest::mouseClick(t.Side, Qt::LeftButton); }},
        {"Down adds a row after it", [](auto& t) { t.Press(Qt::Key_Down); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Restart({{"1", "a"}});
        TypeKeyAndMove([](auto& t) { t.Press(Qt::Key_Tab); });
        Type("555");
        c.Leave(*this);
        EXPECT_EQ(Validations, (std::vector<Validation>{{V, 2, "200", "555"}}));
        EXPECT_FALSE(List->ValidatePending());
    }
    EXPECT_TRUE(Errors.empty());
}

// On the first row Up goes nowhere; the row is checked where it stands.
TEST_F(TypedRowTest, UpOnTheFirstRowChecksTheRowInPlace)
{
    Restart({{"1", "a"}});
    Select(1, K);
    Press(Qt::Key_Insert);  // the new row goes before the first one
    Type("200");
    Press(Qt::Key_Tab);
    Type("555");
    Press(Qt::Key_Up);
    EXPECT_EQ(Validations, (std::vector<Validation>{{V, 1, "200", "555"}}));
    EXPECT_EQ(Current(), (std::pair{1, V}));
    EXPECT_FALSE(List->ValidatePending());
    EXPECT_TRUE(Errors.empty());
    Press(Qt::Key_Up);
    EXPECT_EQ(Validations.size(), 1u) << "nothing pending, nothing checked again";
}

TEST_F(TypedRowTest, LeavingTheRowWithoutAValueIsRefusedOnceAndTheValueCanStillBeTyped)
{
    const std::pair<int, int> valueCell{2, V};
    TypeKeyAndMove([](auto& t) { t.Press(Qt::Key_Tab); });
    Press(Qt::Key_Up);
    ASSERT_TRUE(WaitUntil([&] { return !Errors.empty(); }));
    EXPECT_EQ(Errors, Texts{"'' is not a valid integer value"});
    EXPECT_EQ(Current(), valueCell) << "the operator stays on the cell the value goes into";
    EXPECT_TRUE(EditorHasFocus());
    // No box comes back on its own.
    QTest::qWait(50);
    EXPECT_EQ(Errors.size(), 1u);

    Type("7");
    Press(Qt::Key_Up);
    EXPECT_EQ(Snapshot(), (Rows{{"1", "a"}, {"200", "7"}}));
    EXPECT_EQ(Current(), (std::pair{1, V}));
    EXPECT_EQ(Validations, (std::vector<Validation>{{K, 2, "200", ""}, {V, 2, "200", "7"}}));
    EXPECT_EQ(Errors.size(), 1u);
}

TEST_F(TypedRowTest, EscapeAfterARefusalUndoesTheRowAndTheOperatorGoesOn)
{
    struct Case {
        const char* Name;
        Rows Start;
        std::function<void(ValueListEditorTest&)> Change;
        std::pair<int, int> Refused;  // where the operator is put back
        Rows AfterEscape;
    };
    const Case cases[] = {
        {"a new row without a value",
         {{"1", "a"}},
         [](auto& t) {
             t.Press(Qt::Key_Down);
             t.Type("200");
             t.Press(Qt::Key_Tab);
             t.Press(Qt::Key_Up);
         },
         {2, V},
         {{"1", "a"}, {"", ""}}},
        {"a value that is no number",
         {{"1", "a"}, {"2", "6"}},
         [](auto& t) {
             t.Select(2, V);
             t.Type("x9");
             t.Press(Qt::Key_Up);
         },
         {2, V},
         {{"1", "a"}, {"2", "6"}}},
        {"a key that is no number",
         {{"1", "a"}, {"2", "6"}},
         [](auto& t) {
             t.Select(2, K);
             t.Type("x2");
             t.Press(Qt::Key_Tab);
         },
         {2, K},
         {{"1", "a"}, {"2", "6"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Restart(c.Start);
        c.Change(*this);
        ASSERT_TRUE(WaitUntil([&] { return !Errors.empty() && EditorHasFocus(); }));
        EXPECT_EQ(Current(), c.Refused);

        Press(Qt::Key_Escape);
        EXPECT_EQ(Snapshot(), c.AfterEscape);
        EXPECT_FALSE(List->ValidatePending());
        Press(Qt::Key_Up);
        EXPECT_EQ(Current(), (std::pair{1, c.Refused.second}));
        EXPECT_EQ(Snapshot(), c.Start) << "an emptied row goes away when it is left";
        EXPECT_EQ(Errors.size(), 1u);
        EXPECT_EQ(Validations.size(), 1u);
    }
}

TEST_F(ValueListEditorTest, CtrlDeleteRemovesTheCurrentRowAtOnce)
{
    struct Case {
        const char* Name;
        int Position;
        bool TypeFirst;  // with the cell editor open on a pending change
        Rows Expected;
        std::pair<int, int> Lands;
    };
    const Case cases[] = {
        {"middle row", 2, false, {{"1", "a"}, {"3", "c"}}, {2, V}},
        {"middle row while editing", 2, true, {{"1", "a"}, {"3", "c"}}, {2, V}},
        {"last row", 3, false, {{"1", "a"}, {"2", "b"}}, {2, V}},
        {"first row", 1, false, {{"2", "b"}, {"3", "c"}}, {1, V}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        List->Rows().Clear();
        Fill({{"1", "a"}, {"2", "b"}, {"3", "c"}});
        Select(c.Position, V);
        if (c.TypeFirst) {
            Type("typed");
            ASSERT_TRUE(EditorHasFocus());
        }
        Press(Qt::Key_Delete, Qt::ControlModifier);
        EXPECT_EQ(Snapshot(), c.Expected);
        EXPECT_EQ(Current(), c.Lands);
        EXPECT_EQ(List->CellEditor(), nullptr);
        EXPECT_TRUE(List->hasFocus());
        EXPECT_TRUE(Errors.empty());
    }
    List->Rows().Clear();
    Fill({{"1", "a"}});
    Select(1, K);
    Press(Qt::Key_Delete, Qt::ControlModifier);
    EXPECT_EQ(List->RowCount(), 0);
    EXPECT_TRUE(Validations.empty());
}

TEST_F(ValueListEditorTest, EscapeCancelsTheOpenEditOrRemovesAnEmptyRow)
{
    struct Case {
        const char* Name;
        Rows Start;
        int Position;
        QString Typed;  // typed before the Escapes; the cell editor stays open
        int Escapes;
        Rows Expected;
    };
    const Case cases[] = {
        {"pending change dropped", {{"1", "a"}, {"2", "b"}}, 2, "99", 1, {{"1", "a"}, {"2", "b"}}},
        {"filled row stays", {{"1", "a"}, {"2", "b"}}, 2, "", 1, {{"1", "a"}, {"2", "b"}}},
        {"empty row removed", {{"1", "a"}, {"", ""}}, 2, "", 1, {{"1", "a"}}},
        {"typing in an empty row: first Escape drops the text, second the row",
         {{"1", "a"}, {"", ""}},
         2,
         "5",
         1,
         {{"1", "a"}, {"", ""}}},
        {"typing in an empty row, Escape twice", {{"1", "a"}, {"", ""}}, 2, "5", 2, {{"1", "a"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        List->Rows().Clear();
        Fill(c.Start);
        Select(c.Position, K);
        Type(c.Typed);
        for (int i = 0; i < c.Escapes; ++i)
            Press(Qt::Key_Escape);
        EXPECT_EQ(Snapshot(), c.Expected);
        EXPECT_EQ(List->CellEditor(), nullptr);
    }
    // Nothing was changed, so leaving validates nothing.
    Press(Qt::Key_Up);
    EXPECT_TRUE(Validations.empty());
    EXPECT_TRUE(Errors.empty());
}

TEST_F(ValueListEditorTest, EmptyRowIsRemovedWhenTheOperatorMovesToAnotherRow)
{
    struct Case {
        const char* Name;
        Rows Start;
        std::function<void(ValueListEditorTest&)> Move;
        Rows Expected;
    };
    const Rows withEmpty{{"1", "a"}, {"", ""}, {"3", "c"}};
    const Rows withoutEmpty{{"1", "a"}, {"3", "c"}};
    const Case cases[] = {
        {"Up", withEmpty, [](auto& t) { t.Press(Qt::Key_Up); }, withoutEmpty},
        {"Down", withEmpty, [](auto& t) { t.Press(Qt::Key_Down); }, withoutEmpty},
        {"click on another row", withEmpty, [](auto& t) { t.ClickCell(3, V); }, withoutEmpty},
        {"Tab to the value of the same row", withEmpty, [](auto& t) { t.Press(Qt::Key_Tab); }, withEmpty},
        {"focus to the side box", withEmpty, [](auto& t) { t.Side->setFocus(); }, withEmpty},
        {"a value alone keeps the row",
         {{"1", "a"}, {"", "b"}, {"3", "c"}},
         [](auto& t) { t.Press(Qt::Key_Up); },
         {{"1", "a"}, {"", "b"}, {"3", "c"}}},
        {"a key alone keeps the row",
         {{"1", "a"}, {"2", ""}, {"3", "c"}},
         [](auto& t) { t.Press(Qt::Key_Up); },
         {{"1", "a"}, {"2", ""}, {"3", "c"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        List->Rows().Clear();
        Fill(c.Start);
        List->setFocus();
        Select(2, K);
        c.Move(*this);
        EXPECT_EQ(Snapshot(), c.Expected);
    }
}

TEST_F(ValueListEditorTest, ClearedRowGoesAwayWithoutValidate)
{
    Fill({{"1", "a"}, {"2", "b"}, {"3", "c"}});
    Select(2, K);
    Press(Qt::Key_Delete);  // the view has no use for Delete alone; it must not remove anything
    EXPECT_EQ(List->RowCount(), 3);
    Press(Qt::Key_F2);
    Press(Qt::Key_Backspace);
    Press(Qt::Key_Tab);
    Press(Qt::Key_F2);
    Press(Qt::Key_Backspace);
    Press(Qt::Key_Down);
    EXPECT_EQ(Snapshot(), (Rows{{"1", "a"}, {"3", "c"}}));
    // The key change was validated on the way to the value; the emptied row was not.
    EXPECT_EQ(Validations, (std::vector<Validation>{{K, 2, "", "b"}}));
}

TEST_F(ValueListEditorLeaveTest, TakenKeyTypedIsRefusedAndTheEditorStaysOnTheCell)
{
    // The refusal comes with the commit, so Enter alone is refused too; the
    // ways of leaving after an Enter add nothing here.
    std::vector<Leave> leaves = Leaves(K);
    leaves.erase(std::remove_if(leaves.begin(), leaves.end(), [](const Leave& l) { return l.EnterFirst; }), leaves.end());
    leaves.push_back({"Enter", false, [](auto& t) { t.Press(Qt::Key_Enter); }, {2, K}});
    for (const Leave& leave : leaves) {
        SCOPED_TRACE(leave.Name);
        List->Rows().Clear();
        Fill({{"0x000A", "1"}, {"5", "2"}, {"6", "3"}});
        Errors.clear();
        List->setFocus();
        Select(2, K);
        Type("0x000a");
        leave.Do(*this);

        ASSERT_TRUE(WaitUntil([&] { return !Errors.empty() && EditorHasFocus(); }));
        EXPECT_EQ(Errors, Texts{"Duplicate key '0x000a'"});
        EXPECT_EQ(List->Cells(K, 2), "5");
        EXPECT_EQ(Current(), (std::pair{2, K}));
        EXPECT_EQ(List->CellEditor()->text(), "0x000a");  // the operator can correct the typed key

        // Escape drops the refused text; the row keeps its key and can be left.
        Press(Qt::Key_Escape);
        EXPECT_EQ(List->Cells(K, 2), "5");
        Press(Qt::Key_Down);
        EXPECT_EQ(Current(), (std::pair{3, K}));
        EXPECT_EQ(Errors.size(), 1u);
        EXPECT_TRUE(Validations.empty());
    }
}

TEST_F(ValueListEditorTest, CorrectedKeyAfterARefusalIsTaken)
{
    Fill({{"0x000A", "1"}, {"5", "2"}});
    Select(2, K);
    Type("0x000A");
    Press(Qt::Key_Tab);
    ASSERT_EQ(Errors.size(), 1u);
    ASSERT_TRUE(EditorHasFocus());
    Press(Qt::Key_Backspace);
    Type("B");
    Press(Qt::Key_Tab);
    EXPECT_EQ(Snapshot(), (Rows{{"0x000A", "1"}, {"0x000B", "2"}}));
    EXPECT_EQ(Current(), (std::pair{2, V}));
    EXPECT_EQ(Validations, (std::vector<Validation>{{K, 2, "0x000B", "2"}}));
    EXPECT_EQ(Errors.size(), 1u);
}

TEST_F(ValueListEditorLeaveTest, ValidateRunsOnceWhenAChangedCellIsLeft)
{
    for (const int column : {K, V}) {
        for (const Leave& leave : Leaves(column)) {
            SCOPED_TRACE(std::string(column == K ? "key: " : "value: ") + leave.Name);
            List->Rows().Clear();
            Fill({{"1", "a"}, {"2", "b"}, {"3", "c"}});
            Validations.clear();
            List->setFocus();
            Select(2, column);
            Type("77");
            if (leave.EnterFirst) {
                List->setFocus();
                EXPECT_TRUE(Validations.empty());  // committing alone is no leave
                EXPECT_TRUE(List->ValidatePending());
            }
            leave.Do(*this);

            const Validation expected = column == K ? Validation{K, 2, "77", "b"} : Validation{V, 2, "2", "77"};
            EXPECT_EQ(Validations, std::vector<Validation>{expected});
            EXPECT_EQ(Current(), leave.Lands);
            EXPECT_FALSE(List->ValidatePending());

            // Validated once: moving on validates nothing more.
            List->setFocus();
            Press(Qt::Key_Up);
            Press(Qt::Key_Down);
            EXPECT_EQ(Validations.size(), 1u);
            EXPECT_TRUE(Errors.empty());
        }
    }
}

TEST_F(ValueListEditorTest, NoValidateWithoutAnOperatorChange)
{
    struct Case {
        const char* Name;
        std::function<void(ValueListEditorTest&)> Act;
    };
    const Case cases[] = {
        {"editor opened and left",
         [](auto& t) {
             t.Press(Qt::Key_F2);
             t.Press(Qt::Key_Tab);
         }},
        {"same text committed",
         [](auto& t) {
             t.Press(Qt::Key_F2);
             t.Press(Qt::Key_Enter);
             t.Press(Qt::Key_Down);
         }},
        {"same text typed again",
         [](auto& t) {
             t.Type("b");
             t.Press(Qt::Key_Down);
         }},
        {"text typed, then Escape",
         [](auto& t) {
             t.Type("x");
             t.Press(Qt::Key_Escape);
             t.ClickCell(1, K);
         }},
        {"program writes, then moves",
         [](auto& t) {
             t.List->Rows().SetCell(V, 2, "program");
             t.List->Rows().SetCell(K, 2, "20");
             t.List->Rows().AppendRow("4", "d");
             t.Press(Qt::Key_Down);
             t.ClickCell(1, V);
             t.Side->setFocus();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        List->Rows().Clear();
        Fill({{"1", "a"}, {"2", "b"}, {"3", "c"}});
        List->setFocus();
        Select(2, V);
        c.Act(*this);
        EXPECT_TRUE(Validations.empty());
        EXPECT_FALSE(List->ValidatePending());
    }
    EXPECT_TRUE(Errors.empty());
}

TEST_F(ValueListEditorLeaveTest, ThrowingValidateKeepsTheEditedCellCurrent)
{
    for (const Leave& leave : Leaves(V)) {
        SCOPED_TRACE(leave.Name);
        List->Rows().Clear();
        Fill({{"1", "a"}, {"2", "b"}, {"3", "c"}});
        Validations.clear();
        Errors.clear();
        List->setFocus();
        Select(2, V);
        Type("bad");
        if (leave.EnterFirst)
            List->setFocus();
        RefuseWith = QStringLiteral("'bad' is not a valid integer value");
        leave.Do(*this);

        ASSERT_TRUE(WaitUntil([&] { return !Errors.empty() && EditorHasFocus(); }));
        EXPECT_EQ(Errors, Texts{RefuseWith.toStdString()});
        EXPECT_EQ(Current(), (std::pair{2, V}));
        EXPECT_EQ(List->Cells(V, 2), "bad");  // the edit stays in the cell
        EXPECT_EQ(List->CellEditor()->text(), "bad");
        EXPECT_TRUE(List->ValidatePending());
        EXPECT_EQ(Validations, (std::vector<Validation>{{V, 2, "2", "bad"}}));

        // Still changed: leaving again validates again, and now the move happens.
        RefuseWith.clear();
        Press(Qt::Key_Tab);
        EXPECT_EQ(Validations.size(), 2u);
        EXPECT_EQ(Current(), (std::pair{3, K}));
        EXPECT_EQ(Errors.size(), 1u);
    }
}

// The same refusal with the application's real modal box: the box takes the
// focus while it is open, and the operator is back in the cell editor after OK.
TEST_F(ValueListEditorLeaveTest, RealErrorBoxHandsTheFocusBackToTheCellEditor)
{
    Application()->SetErrorBox({});
    std::vector<std::string> boxTexts;
    QTimer closer;
    QObject::connect(&closer, &QTimer::timeout, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            boxTexts.push_back(box->text().toStdString());
            box->button(QMessageBox::Ok)->click();
            // What the window manager does once the box is gone; offscreen has none.
            Window->activateWindow();
        }
    });
    closer.start(5);

    for (const Leave& leave : Leaves(V)) {
        SCOPED_TRACE(leave.Name);
        List->Rows().Clear();
        Fill({{"1", "a"}, {"2", "b"}, {"3", "c"}});
        boxTexts.clear();
        Validations.clear();
        List->setFocus();
        Select(2, V);
        Type("bad");
        if (leave.EnterFirst)
            List->setFocus();
        RefuseWith = QStringLiteral("'bad' is not a valid integer value");
        leave.Do(*this);

        ASSERT_TRUE(WaitUntil([&] {
            return !boxTexts.empty() && QApplication::activeModalWidget() == nullptr && EditorHasFocus();
        })) << boxTexts.size()
            << " box(es), cell editor " << List->CellEditor() << ", focus on "
            << (QApplication::focusWidget() ? QApplication::focusWidget()->metaObject()->className() : "nothing");
        EXPECT_EQ(boxTexts, Texts{RefuseWith.toStdString()});
        EXPECT_EQ(Current(), (std::pair{2, V}));
        EXPECT_EQ(List->Cells(V, 2), "bad");
        EXPECT_EQ(Validations.size(), 1u);

        RefuseWith.clear();
        Press(Qt::Key_Tab);
        EXPECT_EQ(Current(), (std::pair{3, K}));
        EXPECT_EQ(boxTexts.size(), 1u);
    }
}

TEST_F(ValueListEditorTest, OperatorCorrectsTheCellAfterAThrowingValidate)
{
    Fill({{"1", "a"}, {"2", "b"}});
    List->OnValidate = [this](TValueListEditor*, int column, int position, const QString& key, const QString& value) {
        Validations.push_back({column, position, key, value});
        bool ok = false;
        value.toInt(&ok);
        if (!ok)
            throw EConvertError(QStringLiteral("'%1' is not a valid integer value").arg(value));
    };
    Select(1, V);
    Type("1x");
    Press(Qt::Key_Down);
    ASSERT_TRUE(EditorHasFocus());
    Press(Qt::Key_Backspace);
    Press(Qt::Key_Down);
    EXPECT_EQ(Snapshot(), (Rows{{"1", "1"}, {"2", "b"}}));
    EXPECT_EQ(Current(), (std::pair{2, V}));
    EXPECT_EQ(Errors, Texts{"'1x' is not a valid integer value"});
    EXPECT_EQ(Validations, (std::vector<Validation>{{V, 1, "1", "1x"}, {V, 1, "1", "1"}}));
}

TEST_F(ValueListEditorTest, CommitAndValidateReportsLikeALeave)
{
    Fill({{"1", "a"}, {"2", "b"}});
    Select(2, V);
    EXPECT_TRUE(List->CommitAndValidate());  // nothing pending
    Type("q");
    RefuseWith = "no";
    EXPECT_FALSE(List->CommitAndValidate());
    EXPECT_EQ(Errors, Texts{"no"});
    EXPECT_EQ(List->Cells(V, 2), "q");
    EXPECT_TRUE(EditorHasFocus());
    RefuseWith.clear();
    EXPECT_TRUE(List->CommitAndValidate());
    EXPECT_FALSE(List->ValidatePending());
    EXPECT_EQ(Validations.size(), 2u);
}

// A right click or the menu key asks for the row's menu once the cell being
// left has passed validate; a refusal is reported once and brings no menu.
// Without OnRowMenu the list has no menu of its own.
TEST_F(ValueListEditorTest, TheRowMenuComesOnlyAfterTheCellBeingLeftPasses)
{
    Fill({{"1", "a"}, {"2", "b"}, {"3", "c"}});
    std::vector<int> menus;
    RightClickRow(List, 2);
    EXPECT_EQ(Current(), (std::pair{2, K})) << "without OnRowMenu the click only moves";

    List->OnRowMenu = [&](TValueListEditor* sender, int position, const QPoint& at) {
        EXPECT_EQ(sender, List);
        EXPECT_TRUE(List->viewport()->rect().contains(List->viewport()->mapFromGlobal(at)));
        menus.push_back(position);
    };
    RightClickRow(List, 3, V);
    Select(1, V);
    MenuKey(List);
    EXPECT_EQ(menus, (std::vector<int>{3, 1}));
    EXPECT_TRUE(Validations.empty());

    struct Case {
        const char* name;
        std::function<void(ValueListEditorTest&)> ask;
    };
    const Case refusals[] = {
        {"right click on another row", [](auto& t) { RightClickRow(t.List, 3); }},
        {"right click on the row's key", [](auto& t) { RightClickRow(t.List, 1); }},
        {"the menu key in the row", [](auto& t) { MenuKey(t.List); }},
    };
    int tries = 0;
    for (const Case& c : refusals) {
        SCOPED_TRACE(c.name);
        Errors.clear();
        Select(1, V);
        Type(QStringLiteral("bad%1").arg(++tries));
        List->setFocus();  // committed, not yet stored
        RefuseWith = QStringLiteral("no");
        c.ask(*this);
        ASSERT_TRUE(WaitUntil([&] { return !Errors.empty(); }));
        EXPECT_EQ(Errors, Texts{"no"});
        EXPECT_EQ(menus.size(), 2u);
        EXPECT_EQ(Current(), (std::pair{1, V}));
        RefuseWith.clear();
        ASSERT_TRUE(List->CommitAndValidate());
    }
    RightClickRow(List, 2, V);
    EXPECT_EQ(menus, (std::vector<int>{3, 1, 2}));
}

// The width a cell needs to show a text whole, as Qt's item delegate draws it:
// the text's advance, the style's text margin on either side (the focus frame
// margin and one pixel) and the grid line at the cell's right.
int CellWidthFor(const QWidget* list, const QFont& font, const QString& text)
{
    const int margin = list->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, list) + 1;
    return QFontMetrics(font).horizontalAdvance(text) + 2 * margin + 1;
}

// With the designed list width, enough rows for a scroll bar and the value of
// a row made current with a click (which scrolls the current cell into view),
// the list still starts at its left edge and both cells show their whole
// text: "0x0013" once lost its first character here.
TEST_F(ValueListEditorTest, BothColumnsShowTheirWholeTextWithOrWithoutTheScrollBar)
{
    struct Case {
        const char* name;
        int rows;
        int fontPixels;
        int listWidth;
    };
    const Case cases[] = {
        {"3 rows, no scroll bar", 3, 11, 157},  // the main window's list
        {"40 rows, scroll bar", 40, 11, 157},
        {"40 rows, scroll bar, a larger font in a wider list", 40, 20, 220},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        List->setFixedWidth(c.listWidth);
        List->Rows().Clear();
        QFont font = List->font();
        font.setPixelSize(c.fontPixels);
        List->setFont(font);
        // Every row in the widest forms the program writes: hex or decimal.
        for (int address = 0; address < c.rows; ++address)
            List->Rows().AppendRow(QStringLiteral("0x") +
                                       QStringLiteral("%1").arg(address, 4, 16, QLatin1Char('0')).toUpper(),
                                   address % 2 ? QStringLiteral("65535") : QStringLiteral("0xFFFF"));
        const int position = std::min(c.rows, 0x14);  // 0x0013, or the last of a short list
        List->scrollTo(Cell(position, V));
        QApplication::processEvents();
        EXPECT_EQ(List->verticalScrollBar()->isVisible(), c.rows == 40);
        ClickCell(position, V);
        QApplication::processEvents();
        ASSERT_EQ(Current(), (std::pair{position, V}));

        EXPECT_EQ(List->horizontalScrollBar()->value(), 0) << "the list is not scrolled sideways";
        for (const int shown : {position, std::max(1, position - 1)}) {
            for (const int column : {K, V}) {
                const QString text = List->Cells(column, shown);
                const QRect cell = List->visualRect(Cell(shown, column));
                SCOPED_TRACE(text.toStdString());
                EXPECT_GE(cell.left(), 0);
                EXPECT_LE(cell.right(), List->viewport()->rect().right());
                EXPECT_GE(cell.width(), CellWidthFor(List, font, text));
            }
        }
    }
}

// An import appends thousands of rows one by one while the list is on screen.
TEST_F(ValueListEditorTest, ManyRowsAppendedWhileShown)
{
    constexpr int count = 20000;
    for (int i = 0; i < count; ++i)
        List->Rows().AppendRow(QString::number(i), QString::number(i % 10));
    Select(count, K);
    QApplication::processEvents();
    EXPECT_EQ(List->RowCount(), count);
    EXPECT_TRUE(List->verticalScrollBar()->isVisible());
    EXPECT_EQ(List->rowHeight(count - 1), TValueListEditor::RowHeight);
    Press(Qt::Key_Down);
    EXPECT_EQ(List->RowCount(), count + 1);
    EXPECT_EQ(Current(), (std::pair{count + 1, K}));
}

}  // namespace

// The window's editors show row models the slave engine owns: an editor made on
// an outside model shows that model's rows and writes the operator's rows into it.
class OutsideRowsTest : public ValueListEditorTest {
public:
    void SetUp() override
    {
        Outside.AppendRow("1", "a");
        ValueListEditorTest::SetUp();
        // The list the base fixture made gives way to one on Outside, with the
        // same validate.
        const TValueListEditor::ValidateEvent validate = List->OnValidate;
        delete List;
        List = new TValueListEditor(Outside);
        Window->layout()->addWidget(List);
        List->OnValidate = validate;
        List->setFocus();
        ASSERT_TRUE(WaitUntil([&] { return List->hasFocus(); }));
    }

    TKeyValueRows Outside;  // outlives the window, which TearDown ends
};

TEST_F(OutsideRowsTest, EditorShowsAndEditsTheOutsideRows)
{
    EXPECT_EQ(&List->Rows(), &Outside);
    EXPECT_EQ(List->model(), &Outside);
    EXPECT_EQ(Outside.Cell(K, 0), QStringLiteral("寄存器地址"));
    EXPECT_EQ(Outside.Cell(V, 0), QStringLiteral("寄存器值"));

    Outside.AppendRow("2", "b");
    EXPECT_EQ(Snapshot(), (Rows{{"1", "a"}, {"2", "b"}}));
    const QModelIndex appended = Cell(2, V);
    EXPECT_TRUE(List->viewport()->rect().contains(List->visualRect(appended).center()));
    EXPECT_EQ(List->indexAt(List->visualRect(appended).center()), appended);

    Select(2, V);
    Press(Qt::Key_Down);  // a new row after the last one
    Type("0x10");
    Press(Qt::Key_Tab);
    Type("5");
    Press(Qt::Key_Up);
    EXPECT_EQ(Outside.RowCount(), 3);
    EXPECT_EQ(Outside.Cell(K, 3), "0x10");
    EXPECT_EQ(Outside.Cell(V, 3), "5");
    EXPECT_EQ(Validations, (std::vector<Validation>{{V, 3, "0x10", "5"}}));
    EXPECT_TRUE(Errors.empty());

    // The rows stay with their owner when the editor goes, and take changes
    // with no editor listening.
    Window.reset();
    Outside.AppendRow("4", "d");
    Outside.InsertEmptyRow(1);
    Outside.RemoveRow(1);
    EXPECT_EQ(Outside.RowCount(), 4);
}

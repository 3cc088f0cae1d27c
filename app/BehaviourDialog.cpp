/*
 * Builds the form from the row's present behaviour, shows the fields that belong to the chosen
 * kind, and turns the input back into a Behaviour. One key string ties the parts together: it
 * finds a field in Fields and Numbers, decides its visibility through KeysOfKind, and is the name
 * a refusal begins with. On OK, accept reads the fields through Chosen and passes the result to
 * Apply; a refusal from either goes to MarkRefusal, and the dialog closes only when there is none.
 */
#include "app/BehaviourDialog.h"

#include "registers/TypedValue.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QStringList>
#include <QVBoxLayout>

#include <cmath>

// The constructor fills the box in this order. KindCaptions and KeysOfKind are indexed by
// int(kind) instead, so all three agree only while BehaviourKind numbers its values from 0 to 6 in
// this same order; a new kind needs an entry in each.
const BehaviourKind TBehaviourDialog::Kinds[7] = {BehaviourKind::Count,  BehaviourKind::Ramp,   BehaviourKind::Wave,
                                                  BehaviourKind::Random, BehaviourKind::Toggle, BehaviourKind::Time,
                                                  BehaviourKind::Follow};

namespace {

const char* const KindCaptions[] = {"计数", "斜坡", "正弦波", "随机", "翻转", "时间", "跟随"};
// Indexed by table number, 0 to 3. The position in the source table box is stored as the table
// number, so the order matters.
const char* const TableCaptions[] = {"线圈", "开关状态", "保持寄存器", "输入寄存器"};

// The keys each kind uses, besides everyMs and onRead, in the order of
// Kinds (count, ramp, wave, random, toggle, time, follow).
const QStringList KeysOfKind[] = {
    {"step", "min", "max", "wrap"},
    {"min", "max", "periodMs", "shape"},
    {"amplitude", "offset", "periodMs"},
    {"min", "max", "walk", "seed"},
    {},
    {"since"},
    {"table", "address", "delayMs", "scale", "offset"},
};

// A bit table gets count, random, toggle and follow; the other tables get every kind but toggle.
bool Fits(int table, BehaviourKind kind)
{
    if (IsBitTable(table))
        return kind == BehaviourKind::Count || kind == BehaviourKind::Random || kind == BehaviourKind::Toggle ||
               kind == BehaviourKind::Follow;
    return kind != BehaviourKind::Toggle;
}

}  // namespace

QString BehaviourCaption(BehaviourKind kind)
{
    return QString::fromUtf8(KindCaptions[int(kind)]);
}

// Every field of every kind is created once here and later only shown or hidden. The fields must
// all exist before ShowFieldsOfKind runs, which is why that call and its connection come last.
TBehaviourDialog::TBehaviourDialog(int table, const std::optional<Behaviour>& current, int rows, QWidget* owner)
    : QDialog(owner), Table(table)
{
    setObjectName(QString::fromLatin1(DialogName));
    setWindowTitle(QStringLiteral("自动变化"));
    Behaviour shown = current.value_or(Behaviour{});
    // A new behaviour on a bit table starts with 1 as its maximum, the highest value a bit can
    // have; an existing behaviour keeps its own.
    if (!current && IsBitTable(table))
        shown.Max = 1;

    Form = new QFormLayout;
    Kind = new QComboBox(this);
    Kind->setObjectName(QString::fromLatin1(ComboKind));
    Kind->addItem(QStringLiteral("无"), -1);
    for (const BehaviourKind kind : Kinds) {
        // The row's present kind is offered even where it does not fit the table. Without it
        // findData would return -1, the box would have no selection, and currentData().toInt()
        // would then read as 0, the first kind.
        if (Fits(table, kind) || (current && current->Kind == kind))
            Kind->addItem(BehaviourCaption(kind), int(kind));
    }
    Kind->setCurrentIndex(current ? Kind->findData(int(current->Kind)) : 0);
    Fields[QStringLiteral("kind")] = Kind;
    Form->addRow(QStringLiteral("变化方式"), Kind);

    QLineEdit* every = AddNumber("everyMs", QStringLiteral("间隔（毫秒）"), shown.EveryMs);
    OnRead = new QCheckBox(QStringLiteral("每次被读取时变化"), this);
    OnRead->setObjectName(QString::fromLatin1(CheckOnRead));
    OnRead->setChecked(shown.OnRead);
    // The interval has no meaning while the value moves on reads. The line below follows later
    // clicks; this one sets the state at the start, and Chosen skips the disabled field in the
    // same case.
    every->setEnabled(!shown.OnRead);
    connect(OnRead, &QCheckBox::toggled, every, [every](bool on) { every->setEnabled(!on); });
    Fields[QStringLiteral("onRead")] = OnRead;
    Form->addRow(QString(), OnRead);

    QStringList tables;
    for (const char* caption : TableCaptions)
        tables << QString::fromUtf8(caption);
    // Only a follow behaviour has a source table worth showing; otherwise the box starts at the
    // row's own table.
    SourceTable = AddChoice("table", QStringLiteral("源表"), tables,
                            current && current->Kind == BehaviourKind::Follow ? shown.SourceTable : table);
    AddNumber("address", QStringLiteral("源地址"), shown.SourceAddress);
    AddNumber("delayMs", QStringLiteral("延时（毫秒）"), shown.DelayMs);
    AddNumber("scale", QStringLiteral("比例"), shown.Scale);
    AddNumber("step", QStringLiteral("步长"), shown.Step);
    AddNumber("min", QStringLiteral("最小值"), shown.Min);
    AddNumber("max", QStringLiteral("最大值"), shown.Max);
    Wrap = new QCheckBox(QStringLiteral("到头后回到最小值（否则停在最大值）"), this);
    Wrap->setObjectName(QStringLiteral("wrap"));
    Wrap->setChecked(shown.Wrap);
    Fields[QStringLiteral("wrap")] = Wrap;
    Form->addRow(QString(), Wrap);
    AddNumber("amplitude", QStringLiteral("幅值"), shown.Amplitude);
    AddNumber("offset", QStringLiteral("偏移"), shown.Offset);
    AddNumber("periodMs", QStringLiteral("周期（毫秒）"), shown.PeriodMs);
    Shape = AddChoice("shape", QStringLiteral("形状"), {QStringLiteral("锯齿波"), QStringLiteral("三角波")},
                      int(shown.Shape));
    QLineEdit* walk = AddNumber("walk", QStringLiteral("游走步长（0：均匀分布）"), shown.Walk);
    walk->setToolTip(QStringLiteral("大于 0 时每次最多变化这么多，并停留在最小值与最大值之间"));
    QLineEdit* seed = AddNumber("seed", QStringLiteral("种子（空：随机抽取）"), 0);
    // Replaces the 0 that AddNumber wrote, because an empty field means no seed of its own while 0
    // is a seed like any other.
    seed->setText(shown.Seed ? QString::number(*shown.Seed) : QString());
    Since = AddChoice("since", QStringLiteral("时间"),
                      {QStringLiteral("启动以来的秒数"), QStringLiteral("Unix 时间（秒）")}, int(shown.Since));

    Refusal = new QLabel(this);
    Refusal->setObjectName(QString::fromLatin1(LabelRefusal));
    Refusal->setWordWrap(true);
    QPalette red = Refusal->palette();
    red.setColor(QPalette::WindowText, Qt::red);
    Refusal->setPalette(red);
    Refusal->hide();

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->setObjectName(QString::fromLatin1(ButtonBox));
    connect(buttons, &QDialogButtonBox::accepted, this, &TBehaviourDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto* column = new QVBoxLayout(this);
    if (rows > 1) {
        auto* many = new QLabel(QStringLiteral("应用于选中的 %1 行").arg(rows), this);
        many->setObjectName(QStringLiteral("LabelRows"));
        column->addWidget(many);
    }
    // The form layout was made without a parent; adding it here hands it to the column.
    column->addLayout(Form);
    column->addWidget(Refusal);
    column->addWidget(buttons);
    connect(Kind, qOverload<int>(&QComboBox::currentIndexChanged), this, [this] { ShowFieldsOfKind(); });
    // The index was set before the signal was connected, so the first layout has to be asked for.
    ShowFieldsOfKind();
}

// Registers the editor twice: in Numbers, so that Number can read its text, and in Fields, for
// visibility and marking. Form must exist already.
QLineEdit* TBehaviourDialog::AddNumber(const char* key, const QString& caption, double value)
{
    auto* edit = new QLineEdit(ShortestText(value), this);
    edit->setObjectName(QLatin1String(key));
    Numbers[QLatin1String(key)] = edit;
    Fields[QLatin1String(key)] = edit;
    Form->addRow(caption, edit);
    return edit;
}

// The position in items is the value that Chosen reads back, cast to an enum or taken as a table
// number, so items must stand in the order of those values.
QComboBox* TBehaviourDialog::AddChoice(const char* key, const QString& caption, const QStringList& items, int index)
{
    auto* box = new QComboBox(this);
    box->setObjectName(QLatin1String(key));
    box->addItems(items);
    box->setCurrentIndex(index);
    Fields[QLatin1String(key)] = box;
    Form->addRow(caption, box);
    return box;
}

// With "无" (-1) only the kind box stays. Random, for example, shows everyMs, onRead, min, max,
// walk and seed. Hidden fields keep their text, so a minimum typed for one kind is still there
// after switching to another that uses it.
void TBehaviourDialog::ShowFieldsOfKind()
{
    const int kind = Kind->currentData().toInt();
    for (const auto& [key, field] : Fields) {
        if (field == Kind)
            continue;
        bool shown = false;
        if (kind >= 0) {
            const auto what = BehaviourKind(kind);
            if (key == QLatin1String("everyMs") || key == QLatin1String("onRead"))
                shown = what != BehaviourKind::Follow;
            shown = shown || KeysOfKind[int(what)].contains(key);
        }
        Form->setRowVisible(field, shown);
    }
    // Lets the window shrink or grow to the rows now visible.
    adjustSize();
}

// Reads in the C locale, so the decimal sign is a point whatever the system's language. Only the
// first refusal is kept, so a caller may read several fields in a row and check once at the end.
// The key must be one given to AddNumber, since at() throws for an unknown one.
double TBehaviourDialog::Number(const char* key, QString& refusal) const
{
    const QLineEdit* edit = Numbers.at(QLatin1String(key));
    bool ok = false;
    const double value = QLocale::c().toDouble(edit->text().trimmed(), &ok);
    if ((!ok || !std::isfinite(value)) && refusal.isEmpty())
        refusal = QLatin1String(key) + QStringLiteral(": ") + u'"' + edit->text() + QStringLiteral("\" is not a number");
    return value;
}

// The result counts only when refusal is empty afterwards; a refused field still yields a
// Behaviour, partly filled. No behaviour with an empty refusal means "take it off". Members that
// the kind does not use keep their defaults, whatever their hidden fields hold.
std::optional<Behaviour> TBehaviourDialog::Chosen(QString& refusal) const
{
    refusal.clear();
    const int kind = Kind->currentData().toInt();
    if (kind < 0)
        return std::nullopt;
    Behaviour what;
    what.Kind = BehaviourKind(kind);
    // Milliseconds, an address and a seed are whole numbers from 0.
    const auto whole = [&](const char* key, double high) -> uint32_t {
        const double value = Number(key, refusal);
        // 1.5 is refused because its floor is 1, and so are -1 and anything above high. The check
        // must come before the cast below, as converting a double outside the range of uint32_t is
        // undefined; after any refusal the result is 0.
        if (refusal.isEmpty() && (value < 0 || value > high || value != std::floor(value)))
            refusal = QLatin1String(key) + QStringLiteral(": a whole number from 0 to ") + QString::number(high, 'f', 0);
        return refusal.isEmpty() ? uint32_t(value) : 0;
    };
    if (what.Kind != BehaviourKind::Follow) {
        what.OnRead = OnRead->isChecked();
        if (!what.OnRead)
            what.EveryMs = whole("everyMs", 4294967295.0);
    }
    switch (what.Kind) {
    case BehaviourKind::Count:
        what.Step = Number("step", refusal);
        what.Min = Number("min", refusal);
        what.Max = Number("max", refusal);
        what.Wrap = Wrap->isChecked();
        break;
    case BehaviourKind::Ramp:
        what.Min = Number("min", refusal);
        what.Max = Number("max", refusal);
        what.PeriodMs = whole("periodMs", 4294967295.0);
        what.Shape = RampShape(Shape->currentIndex());
        break;
    case BehaviourKind::Wave:
        what.Amplitude = Number("amplitude", refusal);
        what.Offset = Number("offset", refusal);
        what.PeriodMs = whole("periodMs", 4294967295.0);
        break;
    case BehaviourKind::Random:
        what.Min = Number("min", refusal);
        what.Max = Number("max", refusal);
        what.Walk = Number("walk", refusal);
        // A blank field leaves Seed unset instead of being refused as no number.
        if (!Numbers.at(QStringLiteral("seed"))->text().trimmed().isEmpty())
            what.Seed = whole("seed", 4294967295.0);
        break;
    case BehaviourKind::Toggle: break;
    case BehaviourKind::Time: what.Since = TimeSince(Since->currentIndex()); break;
    case BehaviourKind::Follow:
        what.SourceTable = SourceTable->currentIndex();
        what.SourceAddress = uint16_t(whole("address", 65535));
        what.DelayMs = whole("delayMs", 4294967295.0);
        what.Scale = Number("scale", refusal);
        what.Offset = Number("offset", refusal);
        break;
    }
    return what;
}

// Only the placeholder changes. The text stays empty, so pressing OK still gives a behaviour
// without a seed of its own.
void TBehaviourDialog::ShowDrawnSeed(uint32_t seed)
{
    Numbers.at(QStringLiteral("seed"))->setPlaceholderText(QStringLiteral("已抽取 %1").arg(seed));
}

// Marks left by an earlier refusal are cleared first, so at most one field is red. A message that
// names no known field is still shown in the label, but nothing is marked or focused.
void TBehaviourDialog::MarkRefusal(const QString& message)
{
    for (const auto& [key, field] : Fields)
        field->setStyleSheet(QString());
    Refusal->setText(message);
    Refusal->setVisible(!message.isEmpty());
    const BehaviourRefusal refusal = SplitBehaviourRefusal(message);
    const auto field = Fields.find(refusal.Field);
    if (field == Fields.end())
        return;
    field->second->setStyleSheet(QStringLiteral("background: #ffc0c0;"));
    field->second->setFocus();
}

// Apply runs only on input that could be read, and its own refusal is handled in the same way.
// Returning before QDialog::accept is what keeps the dialog open; with no Apply set, readable
// input simply closes it.
void TBehaviourDialog::accept()
{
    QString refusal;
    const std::optional<Behaviour> chosen = Chosen(refusal);
    if (refusal.isEmpty() && Apply)
        refusal = Apply(chosen);
    if (!refusal.isEmpty()) {
        MarkRefusal(refusal);
        return;
    }
    QDialog::accept();
}

/*
 * Builds a grid of controls for a device's fault rules and keeps the two in step in both
 * directions. An edit runs Apply, which reads the controls into a fresh FaultSettings and hands it
 * to the device; settings replaced elsewhere come back through the device's change signal to Show,
 * which fills the controls. Two flags keep these paths from feeding each other: Showing silences
 * Apply while controls are being filled, and Applying silences Show while the window's own
 * settings go out. The controls have to exist before either path runs, so the constructor creates
 * the rows first, then shows the device, then connects the signals.
 */
#include "app/FaultWindow.h"

#include "app/WindowCaptions.h"
#include "framework/Application.h"
#include "framework/NumericText.h"
#include "slave/SlaveDevice.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpression>
#include <QSpinBox>
#include <QStackedWidget>
#include <QStringList>

#include <algorithm>

namespace {

constexpr int MaxMs = FaultMaxMs;
constexpr int MaxFrameBytes = FaultMaxFrameBytes;
constexpr int MaxNth = FaultMaxNth;

// A row's rate value has a page for each rate: none, N, the percentage.
static_assert(int(FaultRule::Rate::Every) == 0 && int(FaultRule::Rate::EveryNth) == 1 &&
                  int(FaultRule::Rate::Percent) == 2,
              "the pages of the rate value follow the rates");

const QString FunctionsHint = QStringLiteral("空 = 全部功能码；或列出功能码，如 3, 6, 16 或 0x10");

QSpinBox* MakeSpin(QWidget* parent, const char* name, int low, int high, const QString& suffix)
{
    auto* spin = new QSpinBox(parent);
    spin->setObjectName(QString::fromLatin1(name));
    spin->setRange(low, high);
    spin->setSuffix(suffix);
    return spin;
}

QComboBox* MakeCombo(QWidget* parent, const char* name)
{
    auto* combo = new QComboBox(parent);
    combo->setObjectName(QString::fromLatin1(name));
    return combo;
}

// Selects the entry carrying value; a value the combo does not list is added,
// so the window never shows other settings than the device's.
void SelectData(QComboBox* combo, int value, const QString& textIfNew)
{
    // findData gives -1 for an unlisted value; the new entry then lands at the end, at count() -
    // 1, and stays in the list for later use.
    int index = combo->findData(value);
    if (index < 0) {
        combo->addItem(textIfNew, value);
        index = combo->count() - 1;
    }
    combo->setCurrentIndex(index);
}

}  // namespace

// A tool window of the main window: it stays above it while a device is
// chosen there.
TFaultWindow::TFaultWindow(TSlaveDevice& device, QWidget* owner) : QWidget(owner, Qt::Tool), Device(&device)
{
    setObjectName(QStringLiteral("FaultWindow"));
    // Closing destroys the object, so a pointer to this window held elsewhere must not be used
    // after that.
    setAttribute(Qt::WA_DeleteOnClose);

    auto* grid = new QGridLayout(this);
    const QString headers[] = {QStringLiteral("故障"), QStringLiteral("频率"), QString(),
                               QStringLiteral("功能码（空 = 全部）"), QStringLiteral("参数")};
    for (int column = 0; column < int(std::size(headers)); ++column)
        grid->addWidget(new QLabel(headers[column], this), 0, column);
    // Each call also creates the parameter controls of its fault. Show and Apply walk all of Rows
    // and use those controls without null checks, so a new Fault needs its call here, before
    // ShowDevice.
    CreateRow(NoReply, QStringLiteral("不应答"), &FaultSettings::NoReply);
    CreateRow(Delay, QStringLiteral("延时应答"), &FaultSettings::Delay);
    CreateRow(Exception, QStringLiteral("异常应答"), &FaultSettings::Exception);
    CreateRow(Corrupt, QStringLiteral("损坏应答"), &FaultSettings::Corrupt);
    CreateRow(Split, QStringLiteral("分段应答"), &FaultSettings::Split);
    CreateRow(Close, QStringLiteral("断开连接"), &FaultSettings::Close);
    Rows[Close].Check->setToolTip(QStringLiteral("仅 TCP 连接：从站在请求之后断开连接；串口上无效"));
    grid->setColumnStretch(4, 1);
    // The captions take grid row 0 and the six faults rows 1 to 6; the empty row 7 absorbs spare
    // height, so the others stay together at the top.
    grid->setRowStretch(FaultCount + 1, 1);

    ShowDevice(*Device);
    resize(sizeHint());

    // A random delay is drawn from its least up to its most: the other end
    // follows one moved past it, before the change is applied, so that the
    // settings (and a device file saved from them) never hold them crossed.
    connect(DelayMin, &QSpinBox::valueChanged, this, [this](int ms) {
        // Qt calls slots in the order they were connected, so these two must stay ahead of the
        // apply connections below. With 50 to 100 ms set, moving the least to 120 first raises the
        // most to 120, and the settings are then read as 120 to 120. Setting an equal value emits
        // nothing, so the two handlers cannot chase each other.
        if (DelayMax->value() < ms)
            DelayMax->setValue(ms);
    });
    connect(DelayMax, &QSpinBox::valueChanged, this, [this](int ms) {
        if (DelayMin->value() > ms)
            DelayMin->setValue(ms);
    });

    // Every control reports its change the same way: the whole settings anew.
    const auto apply = Guarded([this] { Apply(); });
    for (Row& row : Rows) {
        connect(row.Check, &QCheckBox::toggled, this, apply);
        connect(row.Rate, &QComboBox::currentIndexChanged, this, apply);
        connect(row.Nth, &QSpinBox::valueChanged, this, apply);
        connect(row.Percent, &QSpinBox::valueChanged, this, apply);
        // textChanged fires on each keystroke, so unfinished lists reach Apply as well;
        // ReadFunctions deals with them.
        connect(row.Functions, &QLineEdit::textChanged, this, apply);
    }
    for (QComboBox* combo : {DelayMode, ExceptionCode, CorruptHow, CloseAt})
        connect(combo, &QComboBox::currentIndexChanged, this, apply);
    for (QSpinBox* spin : {DelayFixed, DelayMin, DelayMax, CutBytes, ChangedByteAt, SplitGap, SplitAt})
        connect(spin, &QSpinBox::valueChanged, this, apply);
}

// The fault's number picks its names, its Row and its grid line (one further down, below the
// captions). The member pointer is kept in the Row, so that Show and Apply can reach each rule in
// one loop instead of naming the faults.
void TFaultWindow::CreateRow(Fault fault, const QString& caption, FaultRule FaultSettings::*rule)
{
    // Holds because the constructor installs the QGridLayout before the first row is created.
    auto* grid = static_cast<QGridLayout*>(layout());
    const RowNames& names = Names[fault];
    const int line = fault + 1;
    Row& row = Rows[fault];
    row.Rule = rule;

    row.Check = new QCheckBox(caption, this);
    row.Check->setObjectName(QString::fromLatin1(names.Check));
    row.Rate = MakeCombo(this, names.Rate);
    row.Rate->addItem(QStringLiteral("每次"), int(FaultRule::Rate::Every));
    row.Rate->addItem(QStringLiteral("每N次"), int(FaultRule::Rate::EveryNth));
    row.Rate->addItem(QStringLiteral("随机百分比"), int(FaultRule::Rate::Percent));
    row.RateValue = new QStackedWidget(this);
    // An empty page for "每次", which has no value. ShowWhatApplies uses the rate itself as the page
    // index, so the pages must be added in the order blank, N, percentage; the static_assert
    // checks the enum's numbers but not this order.
    row.RateValue->addWidget(new QWidget(row.RateValue));
    row.Nth = MakeSpin(row.RateValue, names.Nth, 1, MaxNth, QString());
    row.Nth->setPrefix(QStringLiteral("N = "));
    row.RateValue->addWidget(row.Nth);
    row.Percent = MakeSpin(row.RateValue, names.Percent, 0, 100, QStringLiteral(" %"));
    row.RateValue->addWidget(row.Percent);
    row.Functions = new QLineEdit(this);
    row.Functions->setObjectName(QString::fromLatin1(names.Functions));
    row.Functions->setPlaceholderText(QStringLiteral("全部"));
    row.Functions->setToolTip(FunctionsHint);

    grid->addWidget(row.Check, line, 0);
    grid->addWidget(row.Rate, line, 1);
    grid->addWidget(row.RateValue, line, 2);
    grid->addWidget(row.Functions, line, 3);
    grid->addWidget(CreateParameters(fault), line, 4);
}

// Builds the last cell of a row and stores its controls in the window's members. A fault without
// parameters gets an empty box, so the caller can add the result to the grid in any case.
QWidget* TFaultWindow::CreateParameters(Fault fault)
{
    auto* box = new QWidget(this);
    auto* line = new QHBoxLayout(box);
    line->setContentsMargins(0, 0, 0, 0);
    // Labels and controls line up in the order they are added, so each label call must come just
    // before the control it describes.
    const auto label = [box, line](const QString& text) { line->addWidget(new QLabel(text, box)); };
    switch (fault) {
    case NoReply: break;
    case Delay:
        DelayMode = MakeCombo(box, ComboDelayMode);
        DelayMode->addItem(QStringLiteral("固定"), false);
        DelayMode->addItem(QStringLiteral("随机"), true);
        DelayFixed = MakeSpin(box, SpinDelayMs, 0, MaxMs, QStringLiteral(" ms"));
        DelayMin = MakeSpin(box, SpinDelayMinMs, 0, MaxMs, QStringLiteral(" ms"));
        DelayMax = MakeSpin(box, SpinDelayMaxMs, 0, MaxMs, QStringLiteral(" ms"));
        line->addWidget(DelayMode);
        line->addWidget(DelayFixed);
        label(QStringLiteral("范围"));
        line->addWidget(DelayMin);
        label(QStringLiteral("至"));
        line->addWidget(DelayMax);
        break;
    case Exception:
        ExceptionCode = MakeCombo(box, ComboExceptionCode);
        // Two upper-case hex digits: code 11 is listed as "0B", while the entry's data stays the
        // number that Apply reads back.
        for (const uint8_t code : InjectableExceptionCodes)
            ExceptionCode->addItem(QStringLiteral("%1").arg(code, 2, 16, QLatin1Char('0')).toUpper(), code);
        label(QStringLiteral("异常码"));
        line->addWidget(ExceptionCode);
        break;
    case Corrupt:
        CorruptHow = MakeCombo(box, ComboCorruption);
        CorruptHow->addItem(QStringLiteral("CRC错误"), int(Corruption::BadCrc));
        CorruptHow->addItem(QStringLiteral("设备地址错误"), int(Corruption::OtherDevice));
        CorruptHow->addItem(QStringLiteral("截短"), int(Corruption::CutShort));
        CorruptHow->addItem(QStringLiteral("改变一个字节"), int(Corruption::ChangedByte));
        CutBytes = MakeSpin(box, SpinCutBytes, 1, MaxFrameBytes, QStringLiteral(" 字节"));
        // A position counted from 0, so the last one is one less than the longest frame.
        ChangedByteAt = MakeSpin(box, SpinChangedByteAt, 0, MaxFrameBytes - 1, QString());
        line->addWidget(CorruptHow);
        label(QStringLiteral("截去"));
        line->addWidget(CutBytes);
        label(QStringLiteral("位置"));
        line->addWidget(ChangedByteAt);
        break;
    case Split:
        SplitGap = MakeSpin(box, SpinSplitGapMs, 0, MaxMs, QStringLiteral(" ms"));
        SplitAt = MakeSpin(box, SpinSplitAt, 0, MaxFrameBytes - 1, QStringLiteral(" 字节"));
        // A spin box shows this text in place of its minimum, so 0 reads as "一半" (half) while
        // value() still returns 0. Raising the minimum would move the text to another value.
        SplitAt->setSpecialValueText(QStringLiteral("一半"));
        label(QStringLiteral("间隔"));
        line->addWidget(SplitGap);
        label(QStringLiteral("首段"));
        line->addWidget(SplitAt);
        break;
    case Close:
        CloseAt = MakeCombo(box, ComboCloseWhen);
        CloseAt->addItem(QStringLiteral("应答前"), int(CloseWhen::BeforeReply));
        CloseAt->addItem(QStringLiteral("应答后"), int(CloseWhen::AfterReply));
        line->addWidget(CloseAt);
        break;
    // Not a fault, but listed so that the switch names each enumerator without a default, which
    // lets a compiler warn about one added later.
    case FaultCount: break;
    }
    line->addStretch();
    return box;
}

// Sets every control from the settings without sending them back.
void TFaultWindow::Show(const FaultSettings& settings)
{
    // The setters below emit the same signals as an operator's edit. Without the flag, the first
    // changed control would send the device a mixture of new values and ones still left from
    // before.
    Showing = true;
    for (Row& row : Rows) {
        const FaultRule& rule = settings.*row.Rule;
        row.Check->setChecked(rule.On);
        row.Rate->setCurrentIndex(row.Rate->findData(int(rule.How)));
        // setValue clamps to the spin box's range. A range narrower than what the device can hold
        // would show a different number here, and the next edit would send that number back.
        row.Nth->setValue(rule.Nth);
        row.Percent->setValue(rule.Percent);
        // Set directly, because ReadFunctions runs from Apply, which does nothing during Show.
        row.ValidFunctions = rule.Functions;
        row.Functions->setText(FunctionsText(rule.Functions));
    }
    DelayMode->setCurrentIndex(DelayMode->findData(settings.DelayRandom));
    DelayFixed->setValue(settings.DelayMs);
    // The least goes in before the most. Going from 10–20 to 50–80, the 50 pushes the most up to
    // 50 and the next line then sets it to 80.
    DelayMin->setValue(settings.DelayMinMs);
    DelayMax->setValue(settings.DelayMaxMs);
    SelectData(ExceptionCode, settings.ExceptionCode,
               QStringLiteral("%1").arg(settings.ExceptionCode, 2, 16, QLatin1Char('0')).toUpper());
    CorruptHow->setCurrentIndex(CorruptHow->findData(int(settings.CorruptHow)));
    CutBytes->setValue(settings.CutBytes);
    ChangedByteAt->setValue(settings.ChangedByteAt);
    SplitGap->setValue(settings.SplitGapMs);
    SplitAt->setValue(settings.SplitAt);
    CloseAt->setCurrentIndex(CloseAt->findData(int(settings.CloseAt)));
    // Needed here because Apply, which otherwise calls it, returns early while Showing is set.
    ShowWhatApplies();
    Showing = false;
}

void TFaultWindow::ShowDevice(TSlaveDevice& device)
{
    Device = &device;
    setWindowTitle(FaultWindowTitle(device));
    // Drops the link to the device shown before, whose changes would otherwise still trigger Show.
    // On the first call Follow is empty and nothing is disconnected.
    disconnect(Follow);
    Follow = connect(Device, &TSlaveDevice::FaultSettingsChanged, this, [this] {
        // Showing the window's own settings again would rewrite text being typed: "3, " parses as
        // the list 3 and would turn back into "3", leaving no way to type a second code.
        if (!Applying)
            Show(Device->Faults());
    });
    Show(Device->Faults());
}

// Only the value that belongs to the current choice can be edited.
void TFaultWindow::ShowWhatApplies()
{
    for (Row& row : Rows)
        row.RateValue->setCurrentIndex(row.Rate->currentData().toInt());
    const bool random = DelayMode->currentData().toBool();
    // Disabled controls keep their values and Apply still sends them, so switching the mode back
    // brings the earlier numbers into use again.
    DelayFixed->setEnabled(!random);
    DelayMin->setEnabled(random);
    DelayMax->setEnabled(random);
    const auto how = Corruption(CorruptHow->currentData().toInt());
    CutBytes->setEnabled(how == Corruption::CutShort);
    ChangedByteAt->setEnabled(how == Corruption::ChangedByte);
}

bool TFaultWindow::ParseFunctions(const QString& text, std::vector<uint8_t>& functions)
{
    static const QRegularExpression apart(QStringLiteral("[,\\s]+"));
    // Collected apart from the result, so that a bad item leaves functions as it was;
    // ReadFunctions relies on this to keep the last valid list. "3, 0x10 3" gives 3 and 16, and
    // text of separators alone gives the empty list.
    std::vector<uint8_t> read;
    for (const QString& item : text.split(apart, Qt::SkipEmptyParts)) {
        int32_t code = 0;
        // The range is checked before the narrowing to uint8_t, where 259 would become 3.
        if (!TryStrToInt(item, code) || code < 1 || code > 255)
            return false;
        if (std::find(read.begin(), read.end(), uint8_t(code)) == read.end())
            read.push_back(uint8_t(code));
    }
    functions = std::move(read);
    return true;
}

// Writes decimal whatever was typed, so 0x10 comes back as "16" once the settings are shown again.
// ParseFunctions reads the result back to the same list, the empty one included.
QString TFaultWindow::FunctionsText(const std::vector<uint8_t>& functions)
{
    QStringList items;
    for (const uint8_t code : functions)
        items << QString::number(code);
    return items.join(QStringLiteral(", "));
}

void TFaultWindow::ReadFunctions(Row& row)
{
    // On failure ValidFunctions is left untouched, and Apply takes the rule's functions from there
    // rather than from the text.
    const bool valid = ParseFunctions(row.Functions->text(), row.ValidFunctions);
    QPalette colours = row.Functions->palette();
    colours.setColor(QPalette::Text, valid ? palette().color(QPalette::Text) : QColor(Qt::red));
    row.Functions->setPalette(colours);
    if (valid) {
        row.Functions->setToolTip(FunctionsHint);
        return;
    }
    const QString kept = row.ValidFunctions.empty() ? QStringLiteral("全部功能码") : FunctionsText(row.ValidFunctions);
    row.Functions->setToolTip(
        QStringLiteral("无效的功能码列表（1 至 255，十进制或 0x 十六进制，以逗号分隔）；仍按上一个有效列表：%1").arg(kept));
}

void TFaultWindow::Apply()
{
    if (Showing)
        return;
    ShowWhatApplies();
    // Starts from the defaults, not from the device's current settings. A field added to
    // FaultSettings therefore needs a line here, or any edit in the window resets it.
    FaultSettings settings;
    settings.Seed = Device->Faults().Seed;  // the window shows no seed; one given stays
    for (Row& row : Rows) {
        ReadFunctions(row);
        FaultRule& rule = settings.*row.Rule;
        // A switched-off rule is still sent with its rate and functions, so they are there when it
        // is switched on again.
        rule.On = row.Check->isChecked();
        rule.How = FaultRule::Rate(row.Rate->currentData().toInt());
        rule.Nth = row.Nth->value();
        rule.Percent = row.Percent->value();
        rule.Functions = row.ValidFunctions;
    }
    settings.DelayRandom = DelayMode->currentData().toBool();
    settings.DelayMs = DelayFixed->value();
    settings.DelayMinMs = DelayMin->value();
    settings.DelayMaxMs = DelayMax->value();
    settings.ExceptionCode = uint8_t(ExceptionCode->currentData().toUInt());
    settings.CorruptHow = Corruption(CorruptHow->currentData().toInt());
    settings.CutBytes = CutBytes->value();
    settings.ChangedByteAt = ChangedByteAt->value();
    settings.SplitGapMs = SplitGap->value();
    settings.SplitAt = SplitAt->value();
    settings.CloseAt = CloseWhen(CloseAt->currentData().toInt());
    Applying = true;
    Device->SetFaults(settings);
    Applying = false;
    // Comes after Applying is cleared, so if a listener replaces the settings in response, the
    // window shows them.
    emit FaultsEdited();
}

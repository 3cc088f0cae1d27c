#include "app/Unit1.h"

#include "app/LayoutOrder.h"
#include "app/PortSettings.h"
#include "framework/Application.h"
#include "serial/TSeryCommDevice.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

#include <algorithm>

TForm1* Form1 = nullptr;

namespace {

// Designed geometry at 96 dpi, for a client area of 749 x 447. A larger window
// gives its extra width to the options group and, in equal shares, to the
// four table groups, and its extra height to the table groups, whose lists
// take it. The bottom line keeps its distance from the bottom edge, under the
// groups. The window takes no size that would cut a control off: never
// narrower than designed, nor lower than the lists need to show a few rows.
constexpr int ClientWidth = 749;
constexpr int ClientHeight = 447;
constexpr int MinClientHeight = 260;
constexpr int TableGroupLeft = 8;
constexpr int TableGroupTop = 92;
constexpr int DeviceRowHeight = 26;  // the device selector above the groups, with several devices
constexpr int TableGroupWidth = 177;
constexpr int TableGroupGap = 7;
constexpr int TableGroupHeight = 326;
constexpr int ListTop = 50;
constexpr int ListSideMargin = 10;    // left and right of the list in its group
constexpr int ListBottomMargin = 30;  // room for the HEX boxes under the list
constexpr int HexBoxFromBottom = 26;
constexpr int ValueHexFromRight = 85;
constexpr int ImportFromRight = 65;   // the import button, top right in its group
constexpr int ExportFromRight = 124;  // the export button, left of it
constexpr int BottomLabelTop = 426;
constexpr int DeviceButtonsLeft = 470;  // past the fault warning (336 + 120)
constexpr int DeviceButtonWidth = 80;
constexpr int DeviceButtonHeight = 20;
constexpr int DeviceButtonsFromBottom = 23;  // on the bottom labels' line at the designed height
constexpr int BottomLineFromBottom = ClientHeight - BottomLabelTop;
constexpr int OptionsGroupWidth = 405;
constexpr int VersionLeft = 700;

QPushButton* MakeButton(QWidget* parent, const QString& name, const QString& caption, const QRect& geometry)
{
    auto* button = new QPushButton(caption, parent);
    button->setObjectName(name);
    button->setGeometry(geometry);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

QCheckBox* MakeHexBox(QWidget* parent, const QString& name, bool checked)
{
    auto* box = new QCheckBox(QStringLiteral("HEX显示"), parent);
    box->setObjectName(name);
    box->setChecked(checked);  // setting the designed state runs no handler: not connected yet
    return box;
}

}  // namespace

TForm1::TForm1(QWidget* owner)
    : QWidget(owner), Engine(std::make_unique<TSlaveEngine>()), Bus(Engine->Bus()), Runner(&Engine->Runner())
{
    Form1 = this;
    Selected = &Bus.Device(0);
    CreateControls();
    LoadPortSettings(*this);
    CheckBoxFastReply->setChecked(LoadFastReply());  // runs no handler
    const SavedProtocolOptions protocol = LoadProtocolOptions();
    Device().SetProtocolOptions(protocol.Options, protocol.AddressText);
    ApplyReceptionMode();
    UpdatePortLabel();
    RunGuarded([this] { FormCreate(this); });
}

TForm1::~TForm1()
{
    // The list editors show the devices' row lists: they go first.
    for (const TableWiring& table : Tables)
        delete table.List;
    if (Form1 == this)
        Form1 = nullptr;
}

void TForm1::CreateControls()
{
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QStringLiteral("Varnel"));
    QFont font(QStringLiteral("Tahoma"));
    font.setPixelSize(11);
    setFont(font);
    resize(ClientWidth, ClientHeight);
    setMinimumHeight(MinClientHeight);

    GroupBox1 = new QGroupBox(QStringLiteral("串口设置"), this);
    GroupBox1->setObjectName(QStringLiteral("GroupBox1"));
    GroupBox1->setGeometry(8, 6, 311, 78);
    Button1 = MakeButton(GroupBox1, QStringLiteral("Button1"), QStringLiteral("设置串口"), {10, 18, 90, 25});
    SeryCommDevice1 = &Engine->Port();
    SeryCommDevice1->setObjectName(QStringLiteral("SeryCommDevice1"));
    SeryCommDevice1->SetPortNo(7);
    Button4 = MakeButton(GroupBox1, QStringLiteral("Button4"), QStringLiteral("打开串口"), {110, 18, 90, 25});
    Button6 = MakeButton(GroupBox1, QStringLiteral("Button6"), QStringLiteral("关闭串口"), {210, 18, 90, 25});
    Button6->setEnabled(false);
    LabelPort = new QLabel(QStringLiteral("------"), GroupBox1);
    LabelPort->setObjectName(QStringLiteral("LabelPort"));
    LabelPort->setGeometry(10, 52, 168, 18);

    QFont labelFont(QStringLiteral("宋体"));
    labelFont.setPixelSize(12);
    Label32 = new QLabel(QStringLiteral("Modbus RTU 从站模拟工具"), this);
    Label32->setObjectName(QStringLiteral("Label32"));
    Label32->setFont(labelFont);
    Label32->setGeometry(8, BottomLabelTop, 216, 16);

    CreateTableGroup(0, GroupBox6, QStringLiteral("线圈状态寄存器（01H, 05H）"), List1, ButtonImport01, CheckBoxAddr_01,
                     nullptr);
    GroupBox6->setObjectName(QStringLiteral("GroupBox6"));
    Label27 = new QLabel(QStringLiteral("V" VARNEL_VERSION), this);
    Label27->setObjectName(QStringLiteral("Label27"));
    Label27->setFont(labelFont);
    Label27->setGeometry(VersionLeft, BottomLabelTop, 40, 16);
    // Between the two, under the options group, so that a fault left on is
    // not forgotten once its window is closed.
    LabelFaults = new QLabel(QStringLiteral("故障注入中"), this);
    LabelFaults->setObjectName(QStringLiteral("LabelFaults"));
    LabelFaults->setFont(labelFont);
    QPalette faultColours = LabelFaults->palette();
    faultColours.setColor(QPalette::WindowText, Qt::red);
    LabelFaults->setPalette(faultColours);
    LabelFaults->setGeometry(336, BottomLabelTop, 120, 16);
    LabelFaults->setVisible(Bus.FaultsOn());
    OpenDialog1 = new TOpenDialog(this);
    OpenDialog1->setObjectName(QStringLiteral("OpenDialog1"));
    OpenDialog1->Filter = QStringLiteral("*.csv|*.csv|*.*|*.*");

    EditAddr = new QLineEdit(QStringLiteral("1"), GroupBox1);
    EditAddr->setObjectName(QStringLiteral("EditAddr"));
    EditAddr->setGeometry(262, 50, 40, 21);
    设备 = new QLabel(QStringLiteral("设备地址"), GroupBox1);
    设备->setObjectName(QStringLiteral("设备"));
    设备->setGeometry(206, 52, 54, 18);

    CreateTableGroup(2, GroupBox2, QStringLiteral("保持寄存器（03H, 06H, 10H）"), List3, ButtonImport03,
                     CheckBoxAddr_03, &CheckBoxValue_03);
    GroupBox2->setObjectName(QStringLiteral("GroupBox2"));
    CreateTableGroup(1, GroupBox3, QStringLiteral("开关状态寄存器（02H）"), List2, ButtonImport02, CheckBoxAddr_02,
                     nullptr);
    GroupBox3->setObjectName(QStringLiteral("GroupBox3"));
    CreateTableGroup(3, GroupBox4, QStringLiteral("输入寄存器（04H）"), List4, ButtonImport04, CheckBoxAddr_04,
                     &CheckBoxValue_04);
    GroupBox4->setObjectName(QStringLiteral("GroupBox4"));

    GroupBox5 = new QGroupBox(QStringLiteral("选项"), this);
    GroupBox5->setObjectName(QStringLiteral("GroupBox5"));
    GroupBox5->setGeometry(336, 6, OptionsGroupWidth, 77);
    CheckBoxRegAddr = new QCheckBox(QStringLiteral("是否检查寄存器地址"), GroupBox5);
    CheckBoxRegAddr->setObjectName(QStringLiteral("CheckBoxRegAddr"));
    CheckBoxRegAddr->setGeometry(16, 30, 220, 20);
    CheckBoxFastReply = new QCheckBox(QStringLiteral("快速响应（3.5字符帧间隔）"), GroupBox5);
    CheckBoxFastReply->setObjectName(QStringLiteral("CheckBoxFastReply"));
    CheckBoxFastReply->setGeometry(16, 52, 260, 20);
    ButtonMonitor = MakeButton(GroupBox5, QStringLiteral("ButtonMonitor"), QStringLiteral("通信监视"), {300, 28, 90, 25});
    ButtonFault = MakeButton(GroupBox5, QStringLiteral("ButtonFault"), QStringLiteral("故障注入"), {300, 54, 90, 21});
    // In the one gap the group leaves: right of the address check box, above
    // the bus-mode box, left of the monitor button.
    ButtonSlaveOptions =
        MakeButton(GroupBox5, QStringLiteral("ButtonSlaveOptions"), QStringLiteral("从站选项"), {236, 28, 60, 24});

    ShapeLed = new TShape(GroupBox1);
    ShapeLed->setObjectName(QStringLiteral("ShapeLed"));
    ShapeLed->setGeometry(186, 55, 11, 11);  // a shape starts grey, the indicator at rest
    Timer2 = new TTimer(this, 100, false, [this](TTimer* t) { Timer2Timer(t); });
    Timer2->setObjectName(QStringLiteral("Timer2"));

    // "导出" beside each "导入" saves the list; one save dialog serves all four.
    QPushButton** exports[] = {&ButtonExport01, &ButtonExport02, &ButtonExport03, &ButtonExport04};
    QGroupBox* groups[] = {GroupBox6, GroupBox3, GroupBox2, GroupBox4};
    for (int i = 0; i < 4; ++i) {
        *exports[i] = MakeButton(groups[i], QStringLiteral("ButtonExport0%1").arg(i + 1), QStringLiteral("导出"),
                                 {TableGroupWidth - ExportFromRight, 20, 55, 24});
        (*exports[i])->setCursor(Qt::ArrowCursor);
    }
    SaveDialog1 = new TSaveDialog(this);
    SaveDialog1->setObjectName(QStringLiteral("SaveDialog1"));
    SaveDialog1->Filter = QStringLiteral("*.csv|*.csv|*.*|*.*");
    SaveDialog1->DefaultExt = QStringLiteral("csv");

    // One wiring table decides which list, count and boxes go with which table.
    Tables[0] = {List1, ButtonImport01, ButtonExport01, CheckBoxAddr_01, nullptr, 1, nullptr};
    Tables[1] = {List2, ButtonImport02, ButtonExport02, CheckBoxAddr_02, nullptr, 2, nullptr};
    Tables[2] = {List3, ButtonImport03, ButtonExport03, CheckBoxAddr_03, CheckBoxValue_03, 3, nullptr};
    Tables[3] = {List4, ButtonImport04, ButtonExport04, CheckBoxAddr_04, CheckBoxValue_04, 4, nullptr};

    List1->OnValidate = [this](auto* s, int c, int p, const QString& k, const QString& v) {
        List1Validate(s, c, p, k, v);
    };
    List2->OnValidate = [this](auto* s, int c, int p, const QString& k, const QString& v) {
        List2Validate(s, c, p, k, v);
    };
    List3->OnValidate = [this](auto* s, int c, int p, const QString& k, const QString& v) {
        List3Validate(s, c, p, k, v);
    };
    List4->OnValidate = [this](auto* s, int c, int p, const QString& k, const QString& v) {
        List4Validate(s, c, p, k, v);
    };
    // Every handler runs guarded: what it raises goes to the error box here.
    for (TValueListEditor* list : {List1, List2, List3, List4})
        list->OnRowMenu = [this](auto* s, int p, const QPoint& at) { RunGuarded([&] { ListRowMenu(s, p, at); }); };
    for (TableWiring& table : Tables) {
        connect(table.ImportButton, &QPushButton::clicked, this,
                Guarded([this, &table] { ButtonImport01Click(table.ImportButton); }));
        connect(table.ExportButton, &QPushButton::clicked, this,
                Guarded([this, &table] { ButtonExport01Click(table.ExportButton); }));
        connect(table.AddressHex, &QCheckBox::clicked, this,
                Guarded([this, &table] { CheckBoxAddr_01Click(table.AddressHex); }));
        if (table.ValueHex)
            connect(table.ValueHex, &QCheckBox::clicked, this,
                    Guarded([this, &table] { CheckBoxValue_01Click(table.ValueHex); }));
    }
    connect(CheckBoxFastReply, &QCheckBox::clicked, this, Guarded([this] { CheckBoxFastReplyClick(CheckBoxFastReply); }));
    connect(ButtonMonitor, &QPushButton::clicked, this, Guarded([this] { ButtonMonitorClick(ButtonMonitor); }));
    connect(ButtonFault, &QPushButton::clicked, this, Guarded([this] { ButtonFaultClick(ButtonFault); }));
    connect(ButtonSlaveOptions, &QPushButton::clicked, this,
            Guarded([this] { ButtonSlaveOptionsClick(ButtonSlaveOptions); }));
    connect(Button1, &QPushButton::clicked, this, Guarded([this] { Button1Click(Button1); }));
    connect(Button4, &QPushButton::clicked, this, Guarded([this] { Button4Click(Button4); }));
    connect(Button6, &QPushButton::clicked, this, Guarded([this] { Button6Click(Button6); }));
    // A device pulled out while open leaves the port closed: say so and let
    // the operator open it again once the device is back.
    connect(Runner, &TSerialSlaveRunner::PortLost, this, Guarded([this](const QString& message) {
                Button4->setEnabled(true);
                Button6->setEnabled(false);
                ShowMessage(message);
            }));
    CreateDeviceButtons();
    CreateDeviceSelector();
    WireBus();
    ArrangeControls();
    WatchOperatorEdits();
    WatchFaultsOn();
}

// A field that holds no device address answers nothing: it says so itself,
// without a message box in the operator's way while they type.
void TForm1::MarkDeviceAddress()
{
    const bool valid = Device().DeviceAddressValid() && AddressClash.isEmpty();
    EditAddr->setStyleSheet(valid ? QString() : QStringLiteral("QLineEdit { background: #ffc0c0; }"));
    EditAddr->setToolTip(valid ? QString() : AddressClash.isEmpty() ? InvalidDeviceAddressTip : AddressClash);
}

// "保存设备" and "载入设备" on the bottom line, right of the fault warning and
// left of the version; they keep to the bottom edge as the height changes.
void TForm1::CreateDeviceButtons()
{
    ButtonSaveDevice =
        MakeButton(this, QStringLiteral("ButtonSaveDevice"), QStringLiteral("保存设备"),
                   {DeviceButtonsLeft, ClientHeight - DeviceButtonsFromBottom, DeviceButtonWidth, DeviceButtonHeight});
    ButtonLoadDevice = MakeButton(this, QStringLiteral("ButtonLoadDevice"), QStringLiteral("载入设备"),
                                  {DeviceButtonsLeft + DeviceButtonWidth + 6, ClientHeight - DeviceButtonsFromBottom,
                                   DeviceButtonWidth, DeviceButtonHeight});
    const QString filter = QStringLiteral("*.json|*.json|*.*|*.*");
    DeviceOpenDialog = new TOpenDialog(this);
    DeviceOpenDialog->setObjectName(QStringLiteral("DeviceOpenDialog"));
    DeviceOpenDialog->Filter = filter;
    DeviceSaveDialog = new TSaveDialog(this);
    DeviceSaveDialog->setObjectName(QStringLiteral("DeviceSaveDialog"));
    DeviceSaveDialog->Filter = filter;
    DeviceSaveDialog->DefaultExt = QStringLiteral("json");
    connect(ButtonSaveDevice, &QPushButton::clicked, this, Guarded([this] { ButtonSaveDeviceClick(ButtonSaveDevice); }));
    connect(ButtonLoadDevice, &QPushButton::clicked, this, Guarded([this] { ButtonLoadDeviceClick(ButtonLoadDevice); }));
}

// The selected device takes the controls' settings as they change; the bus
// reports what it did to the indicator and the monitor.
void TForm1::WireBus()
{
    Engine->ReportErrorsTo(ReportException);
    connect(EditAddr, &QLineEdit::textChanged, this, [this](const QString& text) { DeviceAddressTyped(text); });
    connect(EditAddr, &QLineEdit::editingFinished, this, Guarded([this] { DeviceAddressDone(); }));
    connect(CheckBoxRegAddr, &QCheckBox::toggled, this, [this](bool on) { Device().SetAddressCheck(on); });
    // The tables' wiring is in the devices' order: coils, discrete inputs,
    // holding registers, input registers.
    for (int i = 0; i < 4; ++i) {
        if (QCheckBox* box = Tables[i].ValueHex) {
            const auto table = TSlaveDevice::Table(i);
            connect(box, &QCheckBox::toggled, this, [this, table](bool on) { Device().SetValuesInHex(table, on); });
        }
    }
    connect(&Bus, &TSlaveBus::GoodFrameReceived, this, [this] { FrameAccepted(); });
    connect(&Bus, &TSlaveBus::FaultsChanged, this, Guarded([this](bool on) { LabelFaults->setVisible(on); }));
    CreateBehaviourControls();
    ShowListsOf(Device());
    ShowSelectedDevice();
}

void TForm1::CreateTableGroup(int column, QGroupBox*& group, const QString& caption, TValueListEditor*& list,
                              QPushButton*& import, QCheckBox*& addressHex, QCheckBox** valueHex)
{
    group = new QGroupBox(caption, this);  // placed, with its list and boxes, by ArrangeControls
    const QString number = QStringLiteral("0%1").arg(column + 1);
    list = new TValueListEditor(Device().Rows(TSlaveDevice::Table(column)), group);
    list->setObjectName(QStringLiteral("List%1").arg(column + 1));
    import = MakeButton(group, QStringLiteral("ButtonImport") + number, QStringLiteral("导入"),
                        {TableGroupWidth - ImportFromRight, 20, 55, 24});
    import->setCursor(Qt::ArrowCursor);
    addressHex = MakeHexBox(group, QStringLiteral("CheckBoxAddr_") + number, true);
    if (valueHex)
        *valueHex = MakeHexBox(group, QStringLiteral("CheckBoxValue_") + number, false);
}

TForm1::TableWiring* TForm1::WiringOf(QObject* control)
{
    for (TableWiring& table : Tables) {
        if (control == table.List || control == table.ImportButton || control == table.ExportButton ||
            control == table.AddressHex || (table.ValueHex && control == table.ValueHex))
            return &table;
    }
    return nullptr;
}

void TForm1::ArrangeControls()
{
    const int wider = std::max(0, width() - ClientWidth);
    const int groupWidth = TableGroupWidth + wider / 4;
    // With several devices their selector takes a row above the groups.
    const bool several = Bus.DeviceCount() > 1;
    const int groupTop = TableGroupTop + (several ? DeviceRowHeight : 0);
    const int groupHeight = TableGroupHeight + height() - ClientHeight - (groupTop - TableGroupTop);
    for (QWidget* control : {static_cast<QWidget*>(LabelDevice), static_cast<QWidget*>(ComboDevice),
                             static_cast<QWidget*>(LabelDeviceName), static_cast<QWidget*>(EditDeviceName),
                             static_cast<QWidget*>(ButtonDeleteDevice)})
        control->setVisible(several);
    for (int column = 0; column < 4; ++column) {
        const TableWiring& table = Tables[column];
        auto* group = static_cast<QWidget*>(table.List->parent());
        group->setGeometry(TableGroupLeft + column * (groupWidth + TableGroupGap), groupTop, groupWidth, groupHeight);
        table.List->setGeometry(ListSideMargin, ListTop, groupWidth - 2 * ListSideMargin,
                                groupHeight - ListTop - ListBottomMargin);
        table.ImportButton->move(groupWidth - ImportFromRight, table.ImportButton->y());
        table.ExportButton->move(groupWidth - ExportFromRight, table.ExportButton->y());
        table.AddressHex->setGeometry(ListSideMargin, groupHeight - HexBoxFromBottom, 80, 20);
        if (table.ValueHex)
            table.ValueHex->setGeometry(groupWidth - ValueHexFromRight, groupHeight - HexBoxFromBottom, 80, 20);
    }
    GroupBox5->resize(OptionsGroupWidth + wider, GroupBox5->height());
    // The bottom line stays as far from the bottom edge as designed, which is
    // under the table groups at any height.
    const int lineTop = height() - BottomLineFromBottom;
    Label32->move(Label32->x(), lineTop);
    LabelFaults->move(LabelFaults->x(), lineTop);
    Label27->move(VersionLeft + wider, lineTop);
    // The device buttons keep to the bottom edge too.
    for (QPushButton* button : {ButtonSaveDevice, ButtonLoadDevice, ButtonAddDevice})
        button->move(button->x(), height() - DeviceButtonsFromBottom);
    KeepContentShown(several);
}

// The window shrinks no further than its controls reach, the device row
// included while it shows, and Tab visits them as they stand.
void TForm1::KeepContentShown(bool deviceRow)
{
    setMinimumSize(ClientWidth, MinClientHeight + (deviceRow ? DeviceRowHeight : 0));
    OrderTabsByLayout(*this);
}

void TForm1::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    if (GroupBox5)
        ArrangeControls();
}

void TForm1::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Centred when it first comes up; later shows (restored from minimised,
    // from the task bar) keep the place the operator left it at.
    if (Centred)
        return;
    Centred = true;
    if (const QScreen* screen = this->screen()) {
        QRect frame = frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }
}

void TForm1::FormCreate(QObject*)
{
    Button4Click(this);
    ImportTarget = 0;
}

void TForm1::FormClose(QObject*)
{
    SavePortSettings(*this);
}

void TForm1::closeEvent(QCloseEvent* event)
{
    if (!ClosingUnasked && !MayClose()) {
        event->ignore();
        return;
    }
    // The operator must always be able to quit: a settings file that cannot
    // be written is reported, and the window closes all the same.
    RunGuarded([this] { FormClose(this); });
    event->accept();
}

// The window's handlers of values that move by themselves: "自动变化" in a
// row's menu (the dialog, for the row or every selected row), the mark and
// tooltip of a moving row, and "暂停自动变化", the line's pause.
#include "app/BehaviourDialog.h"
#include "app/Unit1.h"
#include "app/UnsavedDevices.h"
#include "framework/Application.h"
#include "framework/NumericText.h"
#include "slave/Behaviours.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QPushButton>
#include <QSignalBlocker>

#include <algorithm>

void TForm1::CreateBehaviourControls()
{
    // In the options group, right of the bus-mode box, which takes the width
    // its caption needs, and left of "故障注入".
    CheckBoxPauseBehaviours = new QCheckBox(QStringLiteral("暂停自动变化"), GroupBox5);
    CheckBoxPauseBehaviours->setObjectName(QStringLiteral("CheckBoxPauseBehaviours"));
    const QRect fast = CheckBoxFastReply->geometry();
    CheckBoxFastReply->resize(CheckBoxFastReply->sizeHint().width(), fast.height());
    const int left = CheckBoxFastReply->geometry().right() + 6;
    CheckBoxPauseBehaviours->setGeometry(left, fast.top(), ButtonFault->x() - 2 - left, fast.height());
    CheckBoxPauseBehaviours->setToolTip(QStringLiteral("所有设备的自动变化都停在当前值，取消后从原处继续"));
    CheckBoxPauseBehaviours->setChecked(Bus.BehavioursPaused());
    connect(CheckBoxPauseBehaviours, &QCheckBox::clicked, this,
            Guarded([this] { CheckBoxPauseBehavioursClick(CheckBoxPauseBehaviours); }));
    // The control channel's pause and resume show in the box.
    connect(&Bus, &TSlaveBus::BehavioursPausedChanged, this, [this](bool paused) {
        const QSignalBlocker quiet(CheckBoxPauseBehaviours);
        CheckBoxPauseBehaviours->setChecked(paused);
    });
    for (int i = 0; i < 4; ++i) {
        TValueListEditor* list = Tables[i].List;
        list->RowNote = [this, list, i](int position) { return BehaviourNote(list, i, position); };
    }
}

void TForm1::CheckBoxPauseBehavioursClick(QObject*)
{
    Bus.SetBehavioursPaused(CheckBoxPauseBehaviours->isChecked());
}

QString TForm1::BehaviourNote(TValueListEditor* list, int table, int position)
{
    uint16_t address = 0;
    if (!KeyAddress(list->Cells(TKeyValueRows::KeyColumn, position), address))
        return QString();
    const std::optional<Behaviour> what = Device().Behaviours().BehaviourAt(table, address);
    if (!what)
        return QString();
    QString note = QStringLiteral("自动变化：") + BehaviourCaption(what->Kind);
    if (what->Kind == BehaviourKind::Follow)
        note += QStringLiteral("，跟随地址 %1，延时 %2 毫秒").arg(what->SourceAddress).arg(what->DelayMs);
    else if (what->OnRead)
        note += QStringLiteral("，每次被读取时");
    else
        note += QStringLiteral("，每 %1 毫秒").arg(what->EveryMs);
    if (what->Kind == BehaviourKind::Random)
        note += QStringLiteral("，种子 %1").arg(Device().Behaviours().SeedAt(table, address));
    return note;
}

void TForm1::RowBehaviourClick(TValueListEditor* sender, int position)
{
    TableWiring* table = WiringOf(sender);
    if (!table || sender != table->List)
        return;
    const int tableIndex = int(table - Tables);
    // Every selected row when the row clicked is one of them, else that row.
    std::vector<int> positions = sender->SelectedPositions();
    if (std::find(positions.begin(), positions.end(), position) == positions.end())
        positions = {position};
    std::vector<std::pair<uint16_t, ValueFormat>> rows;
    for (const int at : positions) {
        uint16_t address = 0;
        if (KeyAddress(sender->Cells(TKeyValueRows::KeyColumn, at), address))
            rows.emplace_back(address, table->ValueHex ? table->Rows->FormatAt(at) : ValueFormat{});
    }
    if (rows.empty())
        return;
    TSlaveDevice* device = &Device();
    const std::optional<Behaviour> current = device->Behaviours().BehaviourAt(tableIndex, rows.front().first);
    TBehaviourDialog dialog(tableIndex, current, int(rows.size()), this);
    if (current && current->Kind == BehaviourKind::Random && !current->Seed)
        dialog.ShowDrawnSeed(device->Behaviours().SeedAt(tableIndex, rows.front().first));
    dialog.Apply = [device, tableIndex, &rows](const std::optional<Behaviour>& chosen) {
        return device->Behaviours().SetRowsTo(tableIndex, rows, chosen);
    };
    // A behaviour is part of the device file: one given or taken off is a
    // change to save.
    if (dialog.exec() == QDialog::Accepted)
        Unsaved->Mark();
    sender->viewport()->update();
}

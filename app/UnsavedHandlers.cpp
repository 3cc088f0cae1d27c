// What the window does about changes not yet in a device file: its title
// names the file last saved or loaded with a mark while the devices differ
// from it, and closing the window then asks whether to save them first.
#include "app/FaultWindow.h"
#include "app/UnsavedDevices.h"
#include "app/Unit1.h"
#include "app/WindowCaptions.h"
#include "framework/Application.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>

// The controls whose settings a device file holds mark the devices changed
// when the operator changes them; the tracker hears of cells, rows and
// devices itself.
void TForm1::WatchOperatorEdits()
{
    Unsaved = new TUnsavedDevices(Bus, this);
    connect(Unsaved, &TUnsavedDevices::StateChanged, this, [this] { ShowTitle(); });
    const auto mark = [this] { Unsaved->Mark(); };
    connect(EditAddr, &QLineEdit::textEdited, this, mark);
    connect(EditDeviceName, &QLineEdit::textEdited, this, mark);
    connect(CheckBoxRegAddr, &QCheckBox::clicked, this, mark);
    connect(CheckBoxFastReply, &QCheckBox::clicked, this, mark);
    ShowTitle();
}

void TForm1::ShowTitle()
{
    setWindowTitle(MainWindowTitle(Unsaved->File(), Unsaved->Unsaved(), ListenersText));
}

void TForm1::CloseWithoutQuestion()
{
    ClosingUnasked = true;
    close();
}

// True when the window may close: nothing unsaved, or the operator saved it
// or chose to lose it. A cell still being typed counts as a change.
bool TForm1::MayClose()
{
    bool editing = false;
    for (const TableWiring& table : Tables)
        editing = editing || table.List->ValidatePending() ||
                  (table.List->CellEditor() && table.List->CellEditor()->isModified());
    if (!Unsaved->Unsaved() && !editing)
        return true;
    QMessageBox box(QMessageBox::Question, QStringLiteral("Varnel"),
                    Unsaved->File().isEmpty() ? QStringLiteral("设备有未保存的更改。关闭前保存吗？")
                                              : QStringLiteral("设备与设备文件不同，有未保存的更改。关闭前保存吗？"),
                    QMessageBox::NoButton, this);
    box.setObjectName(QString::fromLatin1(SaveQuestionName));
    if (!Unsaved->File().isEmpty())
        box.setInformativeText(Unsaved->File());
    QPushButton* save = box.addButton(QStringLiteral("保存"), QMessageBox::AcceptRole);
    QPushButton* discard = box.addButton(QStringLiteral("不保存"), QMessageBox::DestructiveRole);
    QPushButton* cancel = box.addButton(QStringLiteral("取消"), QMessageBox::RejectRole);
    box.setDefaultButton(save);
    box.setEscapeButton(cancel);
    box.exec();
    // A signal that came while the box was open closes without it.
    if (ClosingUnasked)
        return true;
    if (box.clickedButton() == discard)
        return true;
    if (box.clickedButton() != save)
        return false;
    const bool saved = SaveBeforeClose();
    return saved || ClosingUnasked;
}

// As "保存设备" saves, into the file last saved or loaded without asking for
// one; a cancelled or failed save keeps the window open.
bool TForm1::SaveBeforeClose()
{
    if (!CommitLists())
        return false;
    QString file = Unsaved->File();
    if (file.isEmpty()) {
        if (!DeviceSaveDialog->Execute())
            return false;
        file = DeviceSaveDialog->FileName;
    }
    return SaveDevice(file, SaveWait::ForTheWrite);
}

// The port buttons and the port label of the main window.
#include "app/PortSettings.h"
#include "app/Unit1.h"
#include "framework/Exception.h"
#include "serial/TSeryCommDevice.h"

#include <QLabel>
#include <QPushButton>

void TForm1::Button4Click(QObject*)
{
    try {
        Runner->Open();
    } catch (const ESerialError& error) {
        ShowMessage(error.Message);
        return;
    }
    Button4->setEnabled(false);
    Button6->setEnabled(true);
}

void TForm1::Button6Click(QObject*)
{
    try {
        Runner->Close();
    } catch (const ESerialError& error) {
        ShowMessage(error.Message);
        return;
    }
    Button4->setEnabled(true);
    Button6->setEnabled(false);
}

void TForm1::Button1Click(QObject*)
{
    const bool chosen = SeryCommDevice1->SettingsDialog(this, true);
    UpdateBusSilence();
    UpdatePortLabel();
    // Saved at once, so that the choice outlives a crash or a kill; a file
    // that cannot be written is reported as at close.
    if (chosen)
        SavePortSettings(*this);
}

void TForm1::UpdatePortLabel()
{
    LabelPort->setText(QStringLiteral("当前串口:") + SeryCommDevice1->PortName() + QStringLiteral(" 波特率: ") +
                       QString::number(SeryCommDevice1->BaudRate()));
    // The label grows with its text from where it stands, so a long port name
    // or a wide fallback font never cuts off the rate.
    LabelPort->adjustSize();
}

// The port buttons and the port label of the main window.
#include "app/PortSettings.h"
#include "app/SettingsFile.h"
#include "app/Unit1.h"
#include "framework/Exception.h"
#include "serial/TSeryCommDevice.h"

#include <QGroupBox>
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
    const QString serial = QStringLiteral("当前串口:") + SeryCommDevice1->PortName() + QStringLiteral(" 波特率: ") +
                           QString::number(SeryCommDevice1->BaudRate());
    const QStringList listeners = Engine->ListenerNames();
    // The label grows with its text from where it stands, so a long port name
    // or a wide fallback font never cuts off the rate. Listeners follow as
    // far as the line has room before the indicator, the rest as "…" (none
    // where the port alone fills it); the tooltip and the window's title
    // name them all.
    QString text = serial;
    QString whole;
    if (!listeners.isEmpty()) {
        whole = serial + QStringLiteral(", ") + listeners.join(QStringLiteral(", "));
        const int room = ShapeLed->x() - LabelPort->x() - 4;
        const QString fits = LabelPort->fontMetrics().elidedText(whole, Qt::ElideRight, room);
        if (fits.size() > serial.size() + 2)
            text = fits;
    }
    LabelPort->setText(text);
    LabelPort->setToolTip(whole);
    LabelPort->adjustSize();
    ListenersText = listeners.join(QStringLiteral(", "));
    if (Unsaved)
        ShowTitle();
}

QString TForm1::OpenListeners(const CommandLine& options, QStringList& fileProblems)
{
    const SavedTcp saved = LoadTcpSettings();
    const bool fromCommandLine = !options.Listeners.empty();
    for (const QString& refused : saved.Refused) {
        if (!fromCommandLine)
            fileProblems << QStringLiteral("[Tcp] %1: not %2").arg(refused, ListenAddressForm());
    }
    Bus.Devices().KeepGatewayException(options.GatewayException);
    const int most = options.MaxConnections.value_or(saved.MaxConnections.value_or(TTcpTransport::DefaultMaxConnections));
    QString failure;
    for (const ListenAddress& address : fromCommandLine ? options.Listeners : saved.Listeners) {
        const QString problem = Engine->OpenListener(address, most, saved.IdleTimeoutMs);
        if (problem.isEmpty())
            continue;
        if (fromCommandLine) {
            failure = problem;
            break;
        }
        fileProblems << problem;
    }
    UpdatePortLabel();
    return failure;
}

// The control channel of the real main window, a client on its socket and a
// libmodbus master on the line: a value set shows in the list row that lists
// its address, as a master's write does, and is what the master reads; a
// fault switched on shows the red warning on the bottom line until its one
// request has been struck.
#include "WindowOnLinkFixture.h"
#include "support/ControlClient.h"
#include "support/ListRefresh.h"

#include <QJsonDocument>
#include <QLabel>

namespace {

class WindowControl : public WindowOnLinkFixture<> {
protected:
    static QJsonObject Parsed(const char* json) { return QJsonDocument::fromJson(json).object(); }
};

TEST_F(WindowControl, ASetShowsInTheRowAndAFaultShowsTheWarning)
{
    Import(3, "address,value\n2,0\n");
    const QString path = Dir.filePath(QStringLiteral("control.sock"));
    ASSERT_EQ(Form->OpenControl(path), QString());
    ControlClient client;
    ASSERT_TRUE(client.Connect(path));
    EXPECT_EQ(WithoutRunFields(client.Ask(R"({"cmd": "status"})")),
              Parsed(R"({"ok": true, "portOpen": true, "devices": [1]})"));

    EXPECT_EQ(client.Ask(R"({"cmd": "set", "device": 1, "table": "holdingRegisters", "address": 2, "values": [4321]})"),
              Parsed(R"({"ok": true})"));
    EXPECT_TRUE(ListsShown(Form->Bus));
    EXPECT_EQ(Form->List3->Cells(1, 1), QStringLiteral("4321"));

    QLabel* warning = Form->LabelFaults;
    EXPECT_FALSE(warning->isVisible());
    EXPECT_EQ(client.Ask(
                  R"({"cmd": "faults", "device": 1, "faults": {"exception": {"on": true, "code": 6}}, "forRequests": 1})"),
              Parsed(R"({"ok": true})"));
    EXPECT_TRUE(warning->isVisible());
    EXPECT_EQ(warning->palette().color(QPalette::WindowText), QColor(Qt::red));
    ExpectMasterSteps({
        {"struck", [](ModbusMaster& m) { return m.ReadHolding(2, 1); }, EMBXSBUSY, {}},
        {"served", [](ModbusMaster& m) { return m.ReadHolding(2, 1); }, 0, {4321}},
    });
    EXPECT_FALSE(warning->isVisible());

    // The socket goes with the window.
    Form.reset();
    EXPECT_FALSE(QFileInfo::exists(path));
}

}  // namespace

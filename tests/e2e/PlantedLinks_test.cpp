// A headless run as root saving into a folder that every user may write
// (mode 1777, as /tmp), where the user nobody has made the name a symbolic
// link: to a file only root may read, or to a name where nothing is yet. The
// control channel's save and --save-on-exit (the link planted after the
// check at start-up) are refused, naming the link; the root file keeps its
// bytes and nothing is made where a dangling link points. The links are
// made by nobody itself, from a child that has dropped root; the run is
// root, as CI runs the tests.
#include "HeadlessProcess.h"
#include "support/ControlClient.h"
#include "support/QtPrinters.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>

#include <csignal>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr uid_t Nobody = 65534;

const QByteArray Device17 = R"({"format": "varnel-device", "version": 2, "busMode": true,
  "devices": [{"deviceAddress": 17, "holdingRegisters": [{"address": 10, "value": 1234}]}]})";

const QByteArray RootsOwn = "root's own, not for nobody\n";

// Makes the link at `at`, pointing at `target`, as nobody.
bool PlantAsNobody(const QString& at, const QString& target)
{
    const QByteArray link = QFile::encodeName(at);
    const QByteArray to = QFile::encodeName(target);
    const pid_t child = ::fork();
    if (child < 0)
        return false;
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(Nobody) != 0 || ::setuid(Nobody) != 0)
            ::_exit(3);
        ::_exit(::symlink(to.constData(), link.constData()) == 0 ? 0 : 1);
    }
    int status = 0;
    return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

QByteArray Contents(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QString Refusal(const QString& link)
{
    return QStringLiteral("Cannot save %1: %1 is a symbolic link of another user (uid 65534); nothing is written "
                          "through it")
        .arg(link);
}

class PlantedLinks : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The case is root writing where nobody points; CI runs as root.
        if (::geteuid() != 0)
            GTEST_SKIP() << "only root can be the one another user's link points elsewhere";
        ASSERT_TRUE(Slave.Prepare()) << Slave.Failure.toStdString();
        // nobody may pass the test's folder and write the shared one.
        ASSERT_EQ(::chmod(QFile::encodeName(Slave.Dir.path()).constData(), 0755), 0);
        Shared = Slave.PathOf("shared");
        ASSERT_TRUE(QDir().mkdir(Shared));
        ASSERT_EQ(::chmod(QFile::encodeName(Shared).constData(), 01777), 0);
        ASSERT_TRUE(QDir().mkdir(Slave.PathOf("private")));
        ASSERT_EQ(::chmod(QFile::encodeName(Slave.PathOf("private")).constData(), 0700), 0);
        Secret = Slave.PathOf("private/secret");
        QFile secret(Secret);
        ASSERT_TRUE(secret.open(QIODevice::WriteOnly));
        secret.write(RootsOwn);
        secret.close();
        ASSERT_EQ(::chmod(QFile::encodeName(Secret).constData(), 0600), 0);
        Missing = Slave.PathOf("private/made-by-root");
    }

    HeadlessProcess Slave;
    QString Shared, Secret, Missing;
};

TEST_F(PlantedLinks, TheControlSaveIsRefusedThroughALinkToARootFileAndADanglingOne)
{
    ASSERT_TRUE(PlantAsNobody(Shared + QStringLiteral("/out.json"), Secret));
    ASSERT_TRUE(PlantAsNobody(Shared + QStringLiteral("/dangling.json"), Missing));
    ASSERT_TRUE(Slave.WriteFile("device.json", Device17));
    const QString socket = Slave.PathOf("control.sock");
    Slave.Run({QStringLiteral("--headless"), QStringLiteral("--device"), Slave.PathOf("device.json"),
               QStringLiteral("--port"), Slave.Pair.SlavePath(), QStringLiteral("--control"), socket});
    ASSERT_TRUE(Slave.WaitForReady()) << Slave.Stderr().toStdString();
    ControlClient client;
    ASSERT_TRUE(client.Connect(socket)) << std::strerror(client.Errno);

    for (const char* name : {"/out.json", "/dangling.json"}) {
        SCOPED_TRACE(name);
        const QString link = Shared + QLatin1String(name);
        QJsonObject request{{"cmd", "save"}, {"path", link}};
        const QJsonObject answer = client.Ask(QJsonDocument(request).toJson(QJsonDocument::Compact));
        EXPECT_EQ(answer.value("ok"), QJsonValue(false));
        EXPECT_EQ(answer.value("error").toString(), Refusal(link));
        EXPECT_TRUE(QFileInfo(link).isSymLink()) << "the link is left as it is";
    }
    EXPECT_EQ(Contents(Secret), RootsOwn);
    EXPECT_FALSE(QFileInfo::exists(Missing));
    // A name of its own in the same folder is saved.
    const QString own = Shared + QStringLiteral("/own.json");
    const QJsonObject saved =
        client.Ask(QJsonDocument(QJsonObject{{"cmd", "save"}, {"path", own}}).toJson(QJsonDocument::Compact));
    EXPECT_EQ(saved.value("ok"), QJsonValue(true)) << saved.value("error").toString().toStdString();
    EXPECT_TRUE(Contents(own).contains("1234"));
    EXPECT_TRUE(Slave.EndWith(SIGTERM)) << Slave.Stderr().toStdString();
}

// The name is free at start, so the check passes; nobody makes it a link
// while the run serves, and the save at the end is refused: exit status 1.
TEST_F(PlantedLinks, SaveOnExitIsRefusedThroughALinkPlantedAfterStartUp)
{
    const QString target = Shared + QStringLiteral("/late.json");
    ASSERT_TRUE(Slave.WriteFile("device.json", Device17));
    Slave.Run({QStringLiteral("--headless"), QStringLiteral("--device"), Slave.PathOf("device.json"),
               QStringLiteral("--port"), Slave.Pair.SlavePath(), QStringLiteral("--save-on-exit"), target});
    ASSERT_TRUE(Slave.WaitForReady()) << Slave.Stderr().toStdString();
    ASSERT_TRUE(PlantAsNobody(target, Secret));

    ASSERT_EQ(::kill(pid_t(Slave.Program.processId()), SIGTERM), 0);
    ASSERT_TRUE(Slave.WaitForExit());
    EXPECT_EQ(Slave.Program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(Slave.Program.exitCode(), 1);
    EXPECT_TRUE(QString::fromUtf8(Slave.Stderr()).contains(Refusal(target))) << Slave.Stderr().toStdString();
    EXPECT_EQ(Contents(Secret), RootsOwn);
    EXPECT_TRUE(QFileInfo(target).isSymLink());
}

// A link that is there at start is refused at start, before the port opens.
TEST_F(PlantedLinks, SaveOnExitIsRefusedAtStartThroughALinkAlreadyThere)
{
    const QString target = Shared + QStringLiteral("/early.json");
    ASSERT_TRUE(PlantAsNobody(target, Missing));
    Slave.Run({QStringLiteral("--headless"), QStringLiteral("--port"), Slave.Pair.SlavePath(),
               QStringLiteral("--save-on-exit"), target});
    ASSERT_TRUE(Slave.WaitForExit());
    EXPECT_EQ(Slave.Program.exitCode(), 1);
    EXPECT_TRUE(QString::fromUtf8(Slave.Stderr()).contains(Refusal(target))) << Slave.Stderr().toStdString();
    EXPECT_FALSE(Slave.Stderr().contains("listening on"));
    EXPECT_FALSE(QFileInfo::exists(Missing));
}

}  // namespace

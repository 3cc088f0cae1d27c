// Where the settings file lives, for a program in a folder of the test's own
// that does or does not count as the installed bin folder. The folders are
// real; a folder that takes no files is made so for the user nobody, since
// root may write anywhere (see Unprivileged.h).
#include "framework/AppPaths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "support/Unprivileged.h"

namespace {

const QByteArray LeftBehind = "[Main]\r\nPortNo=3\r\nBaud=6\r\n";
const QByteArray UsersOwn = "[Main]\r\nPortNo=5\r\nBaud=12\r\n";

QByteArray Contents(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<none>");
}

void Put(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    file.write(bytes);
}

class SettingsPath : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(Dir.isValid());
        Bin = Dir.filePath(QStringLiteral("prefix/bin"));
        ConfigHome = Dir.filePath(QStringLiteral("config"));
        ASSERT_TRUE(QDir().mkpath(Bin));
        ASSERT_TRUE(QDir().mkpath(ConfigHome));
        SavedConfigHome = qgetenv("XDG_CONFIG_HOME");
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(ConfigHome));
    }
    void TearDown() override
    {
        OverrideSettingsFolder(QString());
        OverrideInstalledFolder(QString());
        if (SavedConfigHome.isNull())
            qunsetenv("XDG_CONFIG_HOME");
        else
            qputenv("XDG_CONFIG_HOME", SavedConfigHome);
    }

    QString UserFile() const
    {
        return ConfigHome + QLatin1Char('/') + QCoreApplication::applicationName() + QStringLiteral("/modbus_cfg.ini");
    }

    QTemporaryDir Dir;
    QString Bin;
    QString ConfigHome;
    QByteArray SavedConfigHome;
};

// The folder of the program, the file left beside it, and what the user's
// configuration folder holds before and after the path is asked for.
TEST_F(SettingsPath, TheInstalledProgramUsesTheUserFolderAndAnyOtherItsOwnFolder)
{
    enum class Where { Beside, User };
    struct Case {
        const char* name;
        bool installed;    // the program's folder is the installed bin folder
        bool throughLink;  // reached through a symbolic link to it (/bin on a merged /usr)
        bool userHasFile;
        Where where;
        QByteArray userAfter;
    };
    const Case cases[] = {
        {"build or copied folder", false, false, false, Where::Beside, "<none>"},
        {"build folder, the user has a file", false, false, true, Where::Beside, UsersOwn},
        {"installed, first start: the file beside is not copied", true, false, false, Where::User, "<none>"},
        {"installed, the user has a file", true, false, true, Where::User, UsersOwn},
        {"installed, reached through a link", true, true, false, Where::User, "<none>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(ConfigHome).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(ConfigHome));
        Put(Bin + QStringLiteral("/modbus_cfg.ini"), LeftBehind);
        if (c.userHasFile) {
            ASSERT_TRUE(QDir().mkpath(QFileInfo(UserFile()).path()));
            Put(UserFile(), UsersOwn);
        }
        QString folder = Bin;
        if (c.throughLink) {
            folder = Dir.filePath(QStringLiteral("bin"));
            QFile::remove(folder);
            ASSERT_TRUE(QFile::link(Bin, folder));
        }
        OverrideSettingsFolder(folder);
        OverrideInstalledFolder(c.installed ? Bin : Dir.filePath(QStringLiteral("elsewhere/bin")));

        const QString path = SettingsFilePath();
        EXPECT_EQ(path, c.where == Where::User ? UserFile() : folder + QStringLiteral("/modbus_cfg.ini"));
        EXPECT_EQ(Contents(UserFile()), c.userAfter);
        EXPECT_EQ(Contents(Bin + QStringLiteral("/modbus_cfg.ini")), LeftBehind) << "left alone";
        if (c.where == Where::User) {
            EXPECT_TRUE(QFileInfo(QFileInfo(UserFile()).path()).isDir()) << "made for the file";
        }
    }
}

// A folder that takes no files: a copied folder falls back on the user folder
// and starts from the file handed out beside the program; the installed one
// copies nothing.
TEST_F(SettingsPath, AFolderThatTakesNoFilesKeepsTheSettingsInTheUserFolder)
{
    struct Case {
        const char* name;
        bool installed;
        QByteArray userAfter;
    };
    const Case cases[] = {
        {"copied folder: starts from the file beside", false, LeftBehind},
        {"installed: nothing copied", true, "<none>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const QString bin = dir.filePath(QStringLiteral("bin"));
        const QString configHome = dir.filePath(QStringLiteral("config"));
        ASSERT_TRUE(QDir().mkpath(bin));
        ASSERT_TRUE(QDir().mkpath(configHome));
        Put(bin + QStringLiteral("/modbus_cfg.ini"), LeftBehind);
        RunUnprivileged(dir.path(), [&] {
            ASSERT_TRUE(QFile::setPermissions(bin, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
            qputenv("XDG_CONFIG_HOME", QFile::encodeName(configHome));
            OverrideSettingsFolder(bin);
            OverrideInstalledFolder(c.installed ? bin : dir.filePath(QStringLiteral("elsewhere")));
            const QString user =
                configHome + QLatin1Char('/') + QCoreApplication::applicationName() + QStringLiteral("/modbus_cfg.ini");
            EXPECT_EQ(SettingsFilePath(), user);
            EXPECT_EQ(Contents(user), c.userAfter);
            ASSERT_TRUE(
                QFile::setPermissions(bin, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
        });
    }
}

}  // namespace

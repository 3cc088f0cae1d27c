// A save that fails names its cause, and leaves the old file whole. Both
// cases are real failed writes: a write to /dev/full, which fails as a full
// disk does, and a save cut short midway by the process's file-size limit,
// which (like a disk that fills during the write) first writes a part and
// then fails. The old file's permission bits stay. And the symbolic links on
// the way to a file written: those another user could have placed are
// refused, by the save and by the check before it alike; the user's own are
// followed.
#include "framework/FileReplace.h"
#include "framework/SaveTarget.h"
#include "support/QtPrinters.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QByteArray Contents(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

TEST(FileReplace, AWriteToAFullDeviceIsNamedByItsCause)
{
    const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const int error = WriteWhole(fd, QByteArray(10000, 'x'));
    ::close(fd);
    EXPECT_EQ(error, ENOSPC);
    EXPECT_EQ(WriteFailureReason(error), QStringLiteral("no space left on the device"));
}

// The limit lets the first 4096 bytes through; the write of the rest fails
// with EFBIG. The reason is that cause, not "Unknown error".
TEST(FileReplace, ASaveCutShortMidwayNamesTheCauseAndKeepsTheOldFile)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("device.json"));
    ASSERT_EQ(ReplaceFileContents(path, "old contents\n"), QString());

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit limited = saved;
    limited.rlim_cur = 4096;
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);  // else the signal ends the process
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    const QString reason = ReplaceFileContents(path, QByteArray(10000, 'x'));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);

    EXPECT_EQ(reason, QStringLiteral("the file would be larger than the system lets this program write"));
    EXPECT_EQ(Contents(path), QByteArray("old contents\n"));
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("device.json")})
        << "the temporary file is gone";
}

TEST(FileReplace, TheOldFilesPermissionBitsStay)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("device.json"));
    ASSERT_EQ(ReplaceFileContents(path, "old\n"), QString());
    const QByteArray native = QFile::encodeName(path);
    ASSERT_EQ(::chmod(native.constData(), 0640), 0);
    ASSERT_EQ(ReplaceFileContents(path, "new\n"), QString());
    struct stat after {};
    ASSERT_EQ(::stat(native.constData(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(Contents(path), QByteArray("new\n"));
}

// The links on the way to a file written, in a folder of the test: "shared"
// is a folder of the mode and owner of the row, holding the link out.json;
// "private/secret" is a file only this user may read or write, which a link
// of another user points at. Another user's link is made as this one's and
// then handed to nobody (root may: so the tests run as root, as CI runs
// them). The check before a save and the save refuse alike.
constexpr uid_t Nobody = 65534;

struct LinkCase {
    const char* Name;
    mode_t SharedMode;     // the folder the link is in
    bool SharedIsNobodys;  // that folder belongs to nobody
    const char* PointsAt;  // the link's target: "secret", "missing" (a dangling link), "" (no link: a plain name)
    bool LinkIsNobodys;    // the link belongs to nobody
    const char* Refusal;   // "%1" the link's path; empty: the file is written (through the link)
};

void PrintTo(const LinkCase& row, std::ostream* out)
{
    *out << row.Name;
}

const char* const OfAnotherUser = "%1 is a symbolic link of another user (uid 65534); nothing is written through it";
const char* const InAChangeableFolder =
    "%1 is a symbolic link in a folder that other users may change; nothing is written through it";

const LinkCase LinkCases[] = {
    {"own_link_in_own_folder_is_followed", 0700, false, "secret", false, ""},
    {"own_dangling_link_in_own_folder_makes_its_target", 0700, false, "missing", false, ""},
    {"own_link_in_a_sticky_shared_folder_is_followed", 01777, false, "secret", false, ""},
    {"a_plain_name_in_a_sticky_shared_folder", 01777, false, "", false, ""},
    {"another_users_link_in_a_sticky_shared_folder", 01777, false, "secret", true, OfAnotherUser},
    {"another_users_dangling_link_in_a_sticky_shared_folder", 01777, false, "missing", true, OfAnotherUser},
    {"another_users_link_in_own_folder", 0700, false, "secret", true, OfAnotherUser},
    {"own_link_in_a_folder_all_may_write", 0777, false, "secret", false, InAChangeableFolder},
    {"own_link_in_a_folder_the_group_may_write", 0770, false, "secret", false, InAChangeableFolder},
    {"own_link_in_another_users_folder", 0755, true, "secret", false, InAChangeableFolder},
};

class PlantedLink : public ::testing::TestWithParam<LinkCase> {
protected:
    void SetUp() override
    {
        const LinkCase& row = GetParam();
        if ((row.LinkIsNobodys || row.SharedIsNobodys) && ::geteuid() != 0)
            GTEST_SKIP() << "only root can give a link or a folder to another user";
        ASSERT_TRUE(QDir(Dir.path()).mkdir(QStringLiteral("private")));
        ASSERT_TRUE(QDir(Dir.path()).mkdir(QStringLiteral("shared")));
        Secret = Dir.filePath(QStringLiteral("private/secret"));
        Missing = Dir.filePath(QStringLiteral("private/missing"));
        Shared = Dir.filePath(QStringLiteral("shared"));
        Link = Dir.filePath(QStringLiteral("shared/out.json"));
        {
            QFile file(Secret);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write("only mine\n");
        }
        ASSERT_EQ(::chmod(QFile::encodeName(Secret).constData(), 0600), 0);
        const QByteArray link = QFile::encodeName(Link);
        const std::string target = row.PointsAt;
        if (!target.empty()) {
            const QString pointed = target == "secret" ? Secret : Missing;
            ASSERT_EQ(::symlink(QFile::encodeName(pointed).constData(), link.constData()), 0) << std::strerror(errno);
            if (row.LinkIsNobodys) {
                ASSERT_EQ(::lchown(link.constData(), Nobody, Nobody), 0) << std::strerror(errno);
            }
        }
        const QByteArray shared = QFile::encodeName(Shared);
        if (row.SharedIsNobodys) {
            ASSERT_EQ(::chown(shared.constData(), Nobody, Nobody), 0) << std::strerror(errno);
        }
        ASSERT_EQ(::chmod(shared.constData(), row.SharedMode), 0);
    }

    QTemporaryDir Dir;
    QString Secret, Missing, Shared, Link;
};

TEST_P(PlantedLink, RefusedOrFollowed)
{
    const LinkCase& row = GetParam();
    const QByteArray device = "{\"format\": \"varnel-device\"}\n";
    const QString check = SaveTargetProblem(Link);
    const QString saved = ReplaceFileContents(Link, device);
    if (*row.Refusal) {
        const QString refusal = QString::fromUtf8(row.Refusal).arg(Link);
        EXPECT_EQ(check, refusal);
        EXPECT_EQ(saved, refusal);
        EXPECT_EQ(Contents(Secret), QByteArray("only mine\n"));
        EXPECT_FALSE(QFileInfo::exists(Missing));
        EXPECT_TRUE(QFileInfo(Link).isSymLink()) << "the link is left as it is";
    } else {
        EXPECT_EQ(check, QString());
        EXPECT_EQ(saved, QString());
        const std::string target = row.PointsAt;
        const QString written = target == "secret" ? Secret : target == "missing" ? Missing : Link;
        EXPECT_EQ(Contents(written), device);
        EXPECT_EQ(QFileInfo(Link).isSymLink(), !target.empty()) << "the link stays, its target written";
    }
    // Nothing is left of the temporary file or of the check's trial.
    EXPECT_EQ(QDir(Shared).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("out.json")});
    EXPECT_EQ(QDir(Dir.filePath(QStringLiteral("private")))
                  .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)
                  .filter(QStringLiteral(".varnel")),
              QStringList());
}

INSTANTIATE_TEST_SUITE_P(Table, PlantedLink, ::testing::ValuesIn(LinkCases),
                         [](const ::testing::TestParamInfo<LinkCase>& row) { return std::string(row.param.Name); });

// A link is looked at wherever it is on the way, not only at the last name:
// another user's link to a folder, and the user's own link that leads into a
// shared folder where another user's link waits.
TEST(PlantedLinkOnTheWay, AFolderLinkAndALinkReachedThroughAnother)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can give a link to another user";
    QTemporaryDir dir;
    const QString shared = dir.filePath(QStringLiteral("shared"));
    const QString secret = dir.filePath(QStringLiteral("private/secret"));
    ASSERT_TRUE(QDir().mkpath(dir.filePath(QStringLiteral("private"))));
    ASSERT_TRUE(QDir().mkpath(shared));
    ASSERT_EQ(::chmod(QFile::encodeName(shared).constData(), 01777), 0);
    {
        QFile file(secret);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("only mine\n");
    }
    const auto plant = [](const QString& at, const QString& target, bool nobodys) {
        const QByteArray link = QFile::encodeName(at);
        ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), link.constData()), 0) << std::strerror(errno);
        if (nobodys) {
            ASSERT_EQ(::lchown(link.constData(), Nobody, Nobody), 0);
        }
    };
    plant(shared + QStringLiteral("/folder"), dir.filePath(QStringLiteral("private")), true);
    plant(shared + QStringLiteral("/out.json"), secret, true);
    plant(dir.filePath(QStringLiteral("mine.json")), shared + QStringLiteral("/out.json"), false);

    const QString throughFolder = shared + QStringLiteral("/folder/secret");
    const QString refusedFolder = QString::fromUtf8(OfAnotherUser).arg(shared + QStringLiteral("/folder"));
    EXPECT_EQ(SaveTargetProblem(throughFolder), refusedFolder);
    EXPECT_EQ(ReplaceFileContents(throughFolder, "x"), refusedFolder);

    const QString mine = dir.filePath(QStringLiteral("mine.json"));
    const QString refusedSecond = QString::fromUtf8(OfAnotherUser).arg(shared + QStringLiteral("/out.json"));
    EXPECT_EQ(SaveTargetProblem(mine), refusedSecond);
    EXPECT_EQ(ReplaceFileContents(mine, "x"), refusedSecond);
    EXPECT_EQ(Contents(secret), QByteArray("only mine\n"));
}

}  // namespace

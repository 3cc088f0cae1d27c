// A save that fails names its cause, and leaves the old file whole. Both
// cases are real failed writes: a write to /dev/full, which fails as a full
// disk does, and a save cut short midway by the process's file-size limit,
// which (like a disk that fills during the write) first writes a part and
// then fails.
#include "framework/FileReplace.h"
#include "support/QtPrinters.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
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

}  // namespace

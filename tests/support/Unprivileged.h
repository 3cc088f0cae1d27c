#pragma once
// Runs a test body as an unprivileged user. Root passes every permission
// check, so a read-only file or folder stops nothing while the tests run as
// root (as CI runs them): there the body runs in a forked child that has
// become the user nobody, after the test's folder has been handed to that
// user. Otherwise it simply runs. The child prints its own failures; they
// come back here as one failure.
#include <QDirIterator>
#include <QFile>
#include <QString>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

inline void RunUnprivileged(const QString& folder, const std::function<void()>& body)
{
    if (::geteuid() != 0) {
        body();
        return;
    }
    constexpr uid_t Nobody = 65534;
    constexpr gid_t NoGroup = 65534;
    const auto handOver = [](const QString& path) {
        return ::chown(QFile::encodeName(path).constData(), Nobody, NoGroup) == 0;
    };
    ASSERT_TRUE(handOver(folder)) << folder.toStdString();
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        ASSERT_TRUE(handOver(it.next()));

    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(NoGroup) != 0 || ::setuid(Nobody) != 0)
            ::_exit(3);
        body();
        std::fflush(stdout);
        std::fflush(stderr);
        ::_exit(::testing::Test::HasFailure() ? 1 : ::testing::Test::IsSkipped() ? 2 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the unprivileged run ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the unprivileged run failed (3: could not become nobody, "
                                         "2: it skipped where it must not)";
}

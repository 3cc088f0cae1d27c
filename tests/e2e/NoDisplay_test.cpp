// The window started where no display can be opened ends with status 1 and
// one line that names --headless and xvfb-run, not with the abort of Qt's
// platform plugin: without DISPLAY (and WAYLAND_DISPLAY), with xcb asked for
// by name, and with a DISPLAY that no X server answers.
#include "support/ProgramFolder.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <string>

namespace {

struct NoDisplayCase {
    const char* Name;
    const char* Platform;  // QT_QPA_PLATFORM, or none
    const char* Display;   // DISPLAY, or none
};

const NoDisplayCase NoDisplayCases[] = {
    {"no_display_set", nullptr, nullptr},
    {"xcb_by_name", "xcb", nullptr},
    {"wayland_then_xcb", "wayland;xcb", nullptr},
    {"a_display_nobody_serves", nullptr, ":4093"},
};

class NoDisplay : public ::testing::TestWithParam<NoDisplayCase> {};

TEST_P(NoDisplay, EndsWithOneLineNamingTheWaysOut)
{
    const NoDisplayCase& row = GetParam();
    // A copy of its own: its settings file goes beside it.
    const ProgramFolder folder;
    ASSERT_EQ(folder.Make(), QString());
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_SESSION_TYPE"})
        environment.remove(QLatin1String(name));
    if (row.Platform)
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QLatin1String(row.Platform));
    if (row.Display)
        environment.insert(QStringLiteral("DISPLAY"), QLatin1String(row.Display));
    environment.insert(QStringLiteral("HOME"), home.path());
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
    QProcess window;
    window.setProcessEnvironment(environment);
    window.start(folder.Binary(), {});
    ASSERT_TRUE(window.waitForFinished(20000)) << "the window did not end";
    const QString errors = QString::fromUtf8(window.readAllStandardError());
    EXPECT_EQ(window.exitStatus(), QProcess::NormalExit) << errors.toStdString();
    EXPECT_EQ(window.exitCode(), 1) << errors.toStdString();
    const QStringList lines = errors.split(u'\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 1) << errors.toStdString();
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("varnel: cannot open the window: "))) << errors.toStdString();
    EXPECT_TRUE(lines[0].contains(QStringLiteral("varnel --headless"))) << errors.toStdString();
    EXPECT_TRUE(lines[0].contains(QStringLiteral("xvfb-run -a varnel"))) << errors.toStdString();
    EXPECT_TRUE(window.readAllStandardOutput().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Table, NoDisplay, ::testing::ValuesIn(NoDisplayCases),
                         [](const ::testing::TestParamInfo<NoDisplayCase>& row) { return std::string(row.param.Name); });

// The offscreen platform needs no display: the window starts, and SIGTERM
// closes it with status 0.
TEST(NoDisplayOffscreen, TheWindowStarts)
{
    // A copy of its own: its settings file goes beside it.
    const ProgramFolder folder;
    ASSERT_EQ(folder.Make(), QString());
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"})
        environment.remove(QLatin1String(name));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("HOME"), home.path());
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
    QProcess window;
    window.setProcessEnvironment(environment);
    window.start(folder.Binary(), {});
    ASSERT_TRUE(window.waitForStarted(10000));
    EXPECT_FALSE(window.waitForFinished(1500)) << window.readAllStandardError().constData();
    window.terminate();
    ASSERT_TRUE(window.waitForFinished(10000));
    EXPECT_EQ(window.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(window.exitCode(), 0) << window.readAllStandardError().constData();
}

}  // namespace

// The settings file's section Tcp: the window's listeners as the command
// line reads an address, the entries that are none, the connection limit
// and the idle timeout, each kept in its range; without the section, what
// a run without it has.
#include "app/SettingsFile.h"
#include "framework/IniFile.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// Goes through a real file, since TIniFile takes a path. The file is closed before it is read, so
// that buffered text has reached it, and the folder is gone on return: the result must hold its
// own values.
SavedTcp Read(const QByteArray& text)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("modbus_cfg.ini"));
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text);
    file.close();
    return ReadTcpSettings(TIniFile(path));
}

TEST(TcpSettings, WithoutTheSectionNothingListensAndNothingIsLimitedBeyondTheStart)
{
    const SavedTcp saved = Read("[Main]\r\nPortNo=1\r\n");
    EXPECT_TRUE(saved.Listeners.empty());
    EXPECT_TRUE(saved.Refused.isEmpty());
    // An absent limit tests as false, which keeps it apart from MaxConnections=0 in the file: that
    // one is raised to 1.
    EXPECT_FALSE(saved.MaxConnections);
    EXPECT_EQ(saved.IdleTimeoutMs, 0u);
}

TEST(TcpSettings, TheListenersAreReadAsTheCommandLineReadsThem)
{
    const SavedTcp saved = Read("[Tcp]\r\nListen=1502, 0.0.0.0:1503,[::1]:1504\r\nRtuOverTcp=127.0.0.1:1505\r\n"
                                "MaxConnections=8\r\nIdleTimeoutMs=30000\r\n");
    const std::vector<ListenAddress> expected = {{false, QStringLiteral("127.0.0.1"), 1502},
                                                 {false, QStringLiteral("0.0.0.0"), 1503},
                                                 {false, QStringLiteral("::1"), 1504},
                                                 {true, QStringLiteral("127.0.0.1"), 1505}};
    EXPECT_EQ(saved.Listeners, expected);
    EXPECT_TRUE(saved.Refused.isEmpty());
    EXPECT_EQ(saved.MaxConnections, 8);
    EXPECT_EQ(saved.IdleTimeoutMs, 30000u);
}

TEST(TcpSettings, AnEntryThatIsNoAddressIsNamedAndTheOthersStay)
{
    // Three of the four entries fail: localhost is a name and not a numeric address, 70000 is
    // above the highest port 65535, and [::1]1504 lacks the colon before its port.
    const SavedTcp saved = Read("[Tcp]\r\nListen=localhost:1502, 1503, 70000\r\nRtuOverTcp=[::1]1504\r\n");
    ASSERT_EQ(saved.Listeners.size(), 1u);
    EXPECT_EQ(saved.Listeners[0].Port, 1503);
    EXPECT_EQ(saved.Refused, (QStringList{QStringLiteral("Listen=localhost:1502"), QStringLiteral("Listen=70000"),
                                          QStringLiteral("RtuOverTcp=[::1]1504")}));
}

TEST(TcpSettings, TheLimitsAreKeptInTheirRanges)
{
    struct Case {
        const char* text;
        int maxConnections;
        uint32_t idleMs;
    };
    // One case below both ranges and one above. The -5 must end at 0: taken as unsigned it would
    // be 4294967291 and be cut to the maximum instead.
    const Case cases[] = {
        {"[Tcp]\r\nMaxConnections=0\r\nIdleTimeoutMs=-5\r\n", 1, 0},
        {"[Tcp]\r\nMaxConnections=5000\r\nIdleTimeoutMs=999999999\r\n", 1024, MaxIdleTimeoutMs},
    };
    for (const Case& c : cases) {
        const SavedTcp saved = Read(c.text);
        EXPECT_EQ(saved.MaxConnections, c.maxConnections) << c.text;
        EXPECT_EQ(saved.IdleTimeoutMs, c.idleMs) << c.text;
    }
}

}  // namespace

// How port names reach devices: the [Ports] entries of the settings file, the
// /dev/ttyS default, and the numbers given to devices that have no name yet.
#include "framework/IniFile.h"
#include "serial/PortMap.h"
#include "support/QtPrinters.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

namespace {

// Tests of PortMap's lookups in both directions and of the names it hands out, against a settings
// file in a temporary folder. Write replaces the whole file before a lookup, and Contents reads it
// back byte for byte to show whether a call changed it. ComNumber is tested alone, without a file.
// The lookups come next, and last AssignName, which adds an entry only for a device that has no
// name yet.
class PortMapFile : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(Folder.isValid()); }

    QString Write(const QByteArray& text)
    {
        QFile file(Path);
        // Truncating removes what an earlier case wrote. The file is closed when the function
        // returns, so the text is on disk before PortMap reads it.
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
        return Path;
    }
    QByteArray Contents() const
    {
        // A file that cannot be opened reads as empty, the same as an empty file.
        QFile file(Path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    QTemporaryDir Folder;
    // Members are initialised in the order they are declared, so Folder has to stay above Path,
    // which is built from it.
    const QString Path = Folder.filePath(QStringLiteral("modbus_cfg.ini"));
};

// Holds the awkward forms on purpose: a key in lower case, blanks around the equals sign, a key
// that is no COM name, and a COM key in a section that must not count.
const QByteArray MappedFile = "[Window]\r\n"
                              "Left=10\r\n"
                              "[Ports]\r\n"
                              "com5=/dev/ttyUSB0\r\n"
                              "COM9 = /dev/ttyACM1\r\n"
                              "Modem=/dev/ttyACM7\r\n"
                              "[Other]\r\n"
                              "COM3=/dev/elsewhere\r\n";

}  // namespace

// Zero means "not a COM name", which is unambiguous because the numbers start at one. Case and
// surrounding blanks are ignored.
TEST(PortMap, ComNumberAcceptsOnlyComNamesFromOneUp)
{
    const struct {
        const char* name;
        int n;
    } cases[] = {{"COM1", 1}, {"com12", 12}, {"Com7", 7}, {" COM3 ", 3},     {"COM0", 0},
                 {"COM", 0},  {"COM-1", 0},  {"COMX", 0}, {"/dev/ttyS0", 0}, {"LPT1", 0}};
    for (const auto& c : cases)
        EXPECT_EQ(PortMap::ComNumber(QString::fromLatin1(c.name)), c.n) << c.name;
}

// The default counts from zero where the names count from one, so COM3 becomes /dev/ttyS2. Names
// that are not COM names come back unchanged, even "Modem", which is a key in [Ports].
TEST_F(PortMapFile, NamesReachDevicesThroughEntriesOrTheDefault)
{
    Write(MappedFile);
    const struct {
        const char* name;
        const char* device;
    } cases[] = {
        {"COM5", "/dev/ttyUSB0"},          // entry, key written in another case
        {"com5", "/dev/ttyUSB0"},          // and asked for in another case again
        {"COM9", "/dev/ttyACM1"},          // blanks around the value
        {"COM1", "/dev/ttyS0"},            // no entry: the default
        {"COM3", "/dev/ttyS2"},            // an entry of another section does not count
        {"/dev/ttyUSB7", "/dev/ttyUSB7"},  // not a COM name: as it stands
        {"Modem", "Modem"},
        {"COM0", "COM0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PortMap::DeviceForName(Path, QString::fromLatin1(c.name)), QString::fromLatin1(c.device)) << c.name;
}

TEST_F(PortMapFile, WithoutASettingsFileEveryComNameIsItsDefault)
{
    EXPECT_EQ(PortMap::DeviceForName(Path, QStringLiteral("COM2")), QStringLiteral("/dev/ttyS1"));
    EXPECT_EQ(PortMap::DeviceForName(Path, QStringLiteral("COM7")), QStringLiteral("/dev/ttyS6"));
    // A lookup must not create the settings file.
    EXPECT_FALSE(QFile::exists(Path));
}

TEST_F(PortMapFile, DevicesAreKnownByTheirEntryOrTheirDefault)
{
    QByteArray text = MappedFile;
    // Placed just before [Other], the new line becomes the last one of [Ports]. Only the local
    // copy changes; MappedFile is used again by other tests.
    text.replace("[Other]", "COM4=/dev/ttyUSB3\r\n[Other]");
    Write(text);
    // An empty name means the device has none. /dev/ttyS4 would be COM5 by default, but COM5 has
    // an entry for /dev/ttyUSB0, so giving that name would lead to the wrong device.
    const struct {
        const char* device;
        const char* name;
    } cases[] = {
        {"/dev/ttyUSB0", "COM5"}, {"/dev/ttyS3", ""},      // COM4 has an entry, so its default is not COM4's
        {"/dev/ttyS1", "COM2"},                            // the default
        {"/dev/ttyS4", ""},                                // COM5 has an entry
        {"/dev/ttyUSB9", ""},     {"/dev/elsewhere", ""},  // named only in another section
    };
    for (const auto& c : cases)
        EXPECT_EQ(PortMap::NameForDevice(Path, QString::fromLatin1(c.device)), QString::fromLatin1(c.name)) << c.device;
}

TEST_F(PortMapFile, ANewDeviceGetsTheLowestFreeNumberAndItsEntry)
{
    // In the fourth case the entries take 1 and 3, and the reported /dev/ttyS1 and /dev/ttyS3 take
    // 2 and 4 as their defaults, which leaves 5. The reported /dev/ttyUSB0 has no default and
    // takes no number.
    const struct {
        const char* what;
        QByteArray ports;  // the [Ports] lines
        QStringList reported;
        const char* name;
    } cases[] = {
        {"nothing taken", "", {}, "COM1"},
        {"entry skipped", "COM1=/dev/ttyUSB5\r\n", {}, "COM2"},
        {"reported default skipped", "", {"/dev/ttyS0", "/dev/ttyS2"}, "COM2"},
        {"entries and reported defaults",
         "COM1=/dev/ttyUSB5\r\nCOM3=/dev/ttyUSB6\r\n",
         {"/dev/ttyS1", "/dev/ttyS3", "/dev/ttyUSB0"},
         "COM5"},
        {"key in lower case", "com1=/dev/ttyUSB5\r\n", {}, "COM2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // [Ports] stands between two other sections, so an entry written in the wrong place or a
        // neighbour damaged by the write would show.
        const QByteArray before = "[Window]\r\nLeft=10\r\n[Ports]\r\n" + c.ports + "[Other]\r\nCOM9=/dev/elsewhere\r\n";
        Write(before);
        // Has to come before AssignName, which takes the number it finds.
        EXPECT_EQ(PortMap::FreeNumber(Path, c.reported), PortMap::ComNumber(QString::fromLatin1(c.name)));
        EXPECT_EQ(PortMap::AssignName(Path, QStringLiteral("/dev/ttyUSB0"), c.reported), QString::fromLatin1(c.name));

        // A new object reads the result from the file.
        const TIniFile ini(Path);
        EXPECT_EQ(ini.ReadString("Ports", QString::fromLatin1(c.name), QString()), QStringLiteral("/dev/ttyUSB0"));
        EXPECT_EQ(ini.ReadString("Other", "COM9", QString()), QStringLiteral("/dev/elsewhere"));
        EXPECT_EQ(ini.ReadString("Window", "Left", QString()), QStringLiteral("10"));
        // The new entry must not have slipped into the section that follows [Ports].
        EXPECT_EQ(ini.ReadSection("Other"), QStringList{"COM9"});
        EXPECT_EQ(PortMap::DeviceForName(Path, QString::fromLatin1(c.name)), QStringLiteral("/dev/ttyUSB0"));

        const QByteArray after = Contents();
        EXPECT_EQ(PortMap::AssignName(Path, QStringLiteral("/dev/ttyUSB0"), c.reported), QString::fromLatin1(c.name))
            << "a second time it is found by its entry";
        EXPECT_EQ(Contents(), after) << "and nothing is written";
    }
}

// /dev/ttyS1 has no entry but is COM2 by default, and that counts as a name too, so nothing is
// written for it.
TEST_F(PortMapFile, ADeviceWithANameIsNotRecordedAgain)
{
    Write(MappedFile);
    const struct {
        const char* device;
        const char* name;
    } cases[] = {{"/dev/ttyUSB0", "COM5"}, {"/dev/ttyS1", "COM2"}, {"/dev/ttyACM1", "COM9"}};
    for (const auto& c : cases) {
        EXPECT_EQ(PortMap::AssignName(Path, QString::fromLatin1(c.device), {}), QString::fromLatin1(c.name));
        // Checked after each call, so that a failure tells which device caused the write.
        EXPECT_EQ(Contents(), MappedFile) << c.device;
    }
}

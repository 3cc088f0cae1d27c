// TIniFile against small settings files written into temporary folders.
#include "framework/Exception.h"
#include "framework/IniFile.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <climits>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/Unprivileged.h"

namespace {

// Puts exact bytes into a file, lets a TIniFile read or change it, and compares the bytes left on
// disk, so line ends, spelling and untouched lines count as much as values. The rules for reading,
// for integers and for writing stand in tables that a test walks row by row. Failed writes mostly
// go through WriteFailure, which turns the exception into text, and NamesFileAndReason, which
// judges that text. Tests that rest on file permissions run inside RunUnprivileged and first probe
// whether the permissions really stop the current user.
void PutBytes(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    ASSERT_EQ(file.write(bytes), bytes.size());
}

QByteArray GetBytes(const QString& path)
{
    QFile file(path);
    // The marker keeps a file that can't be opened apart from an empty one, so a comparison with
    // expected bytes fails visibly.
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray("<unreadable>");
    return file.readAll();
}

// The message of the EIniFileException raised by writing PortNo, or a note
// saying that nothing was raised.
QString WriteFailure(TIniFile& ini)
{
    try {
        // Section, key and value are fixed, so a caller that compares contents afterwards knows
        // that PortNo=3 is what must not have arrived.
        ini.WriteString(QStringLiteral("Main"), QStringLiteral("PortNo"), QStringLiteral("3"));
    } catch (const EIniFileException& e) {
        return e.Message;
    }
    // This text lacks the prefix NamesFileAndReason asks for, so a write that wrongly succeeds
    // fails the check.
    return QStringLiteral("<no exception>");
}

// "Unable to write to <absolute path>: <reason>"
::testing::Matcher<QString> NamesFileAndReason(const QString& path)
{
    const QString prefix =
        QStringLiteral("Unable to write to ") + QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath()) + ": ";
    // The prefix is captured by value because the matcher is used after this function has
    // returned. The size check demands some reason after the colon, whatever its wording, which
    // depends on the system.
    return ::testing::Truly(
        [prefix](const QString& message) { return message.startsWith(prefix) && message.size() > prefix.size(); });
}

// Turns "\n" line ends into the wanted ones; the last line may go without.
QByteArray WithLineEnds(QByteArray text, const QByteArray& lineEnd, bool finalLineEnd)
{
    // The last line end is cut while it is still a single "\n". After the replacement, chopping
    // one byte from "\r\n" would leave a stray "\r".
    if (!finalLineEnd && text.endsWith('\n'))
        text.chop(1);
    text.replace("\n", lineEnd);
    return text;
}

// The test framework makes a new fixture object for each test, so each starts with its own empty
// folder and the fixed file names can't meet those of another test. The folder is removed with the
// object.
class IniFileTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running without a folder.
    void SetUp() override { ASSERT_TRUE(Dir.isValid()); }
    // Only joins the names; nothing is created, so it also serves for paths that must not exist.
    QString PathOf(const QString& name) const { return Dir.filePath(name); }

    QTemporaryDir Dir;
};

// ---------------------------------------------------------------- reading

const QByteArray ReadFixture = "; settings of the simulator\n"
                               "top=outside any section\n"
                               "\n"
                               "[Main]\n"
                               ";PortNo=99\n"
                               "# Baud=1\n"
                               "PortNo = 5 \n"
                               "\t Baud=\t19200\n"
                               "Empty=\n"
                               "Blank=   \n"
                               "Eq=a=b = c\n"
                               "a line without an equals sign\n"
                               "PortNo=6\n"
                               "\n"
                               "[ Ports ]\n"
                               "COM5=/dev/ttyUSB0\n"
                               "PortNo=77\n"
                               "[Z\xC3\xA4hler]\n"
                               "Wert=1\n";

struct ReadCase {
    const char* Section;
    const char* Key;
    const char* Expected;  // "<default>" when the default must come back
};

// Each row is looked up in ReadFixture. "PortNo" stands there under two sections and twice under
// [Main], so the rows tell a wrong section (77) and a wrong duplicate (6) from the right answer
// (5).
const ReadCase ReadCases[] = {
    {"Main", "PortNo", "5"},             // value trimmed; first of two equal keys
    {"MAIN", "portno", "5"},             // names ignore case
    {"  Main ", " PortNo  ", "5"},       // names trimmed
    {"Main", "Baud", "19200"},           // tabs around key and value
    {"Main", "Empty", ""},               // present but empty: not the default
    {"Main", "Blank", ""},               //
    {"Main", "Eq", "a=b = c"},           // split at the first "="
    {"Ports", "COM5", "/dev/ttyUSB0"},   // blanks inside the brackets
    {"ports", "portno", "77"},           // same key, other section
    {"Z\xC3\x84HLER", "wert", "1"},      // non-ASCII section name, other case
    {"Main", ";PortNo", "<default>"},    // comments are no keys
    {"Main", "# Baud", "<default>"},     //
    {"Main", "COM5", "<default>"},       // key of another section
    {"Ports", "Baud", "<default>"},      //
    {"Nowhere", "PortNo", "<default>"},  // missing section
    {"Main", "Parity", "<default>"},     // missing key
    {"", "top", "<default>"},            // lines before the first section
    {"Main", "a line without an equals sign", "<default>"},
};

// How the fixture's line ends are rewritten before a run of all read cases.
struct LineEndStyle {
    const char* Name;
    const char* LineEnd;
    bool FinalLineEnd;
};

const LineEndStyle LineEndStyles[] = {
    {"LF", "\n", true},
    {"CRLF", "\r\n", true},
    {"CRLF, last line unterminated", "\r\n", false},
    {"LF, last line unterminated", "\n", false},
};

TEST_F(IniFileTest, ReadStringFindsTheFirstMatchingKeyOfTheSection)
{
    const QString path = PathOf(QStringLiteral("modbus_cfg.ini"));
    for (const LineEndStyle& style : LineEndStyles) {
        // The fixture's last line is "Wert=1", so the styles without a final line end check that a
        // key on an unterminated line is still found.
        PutBytes(path, WithLineEnds(ReadFixture, style.LineEnd, style.FinalLineEnd));
        const TIniFile ini(path);
        for (const ReadCase& c : ReadCases) {
            SCOPED_TRACE(std::string(style.Name) + ": [" + c.Section + "] " + c.Key);
            // The default is a text that no value in the fixture has, which keeps "key missing"
            // apart from "key present but empty". Names go through fromUtf8 because one section
            // name holds a non-ASCII letter.
            EXPECT_EQ(ini.ReadString(QString::fromUtf8(c.Section), QString::fromUtf8(c.Key), QStringLiteral("<default>")),
                      QString::fromUtf8(c.Expected));
        }
    }
}

TEST_F(IniFileTest, ReadStringDecodesUtf8AndSkipsALeadingByteOrderMark)
{
    const QString path = PathOf(QStringLiteral("modbus_cfg.ini"));
    // The literal is split before the "e" because a hex escape takes in every hex digit that
    // follows: "\x9Fe" would be read as one escape. Were the byte order mark not skipped, the
    // first line would not start with "[" and the section would not be found.
    PutBytes(path, "\xEF\xBB\xBF[Main]\r\nName=Gr\xC3\xBC\xC3\x9F"
                   "e\r\n");
    EXPECT_EQ(TIniFile(path).ReadString(QStringLiteral("Main"), QStringLiteral("Name"), QString()),
              QString::fromUtf8("Gr\xC3\xBC\xC3\x9F"
                                "e"));
}

TEST_F(IniFileTest, AMissingFileReadsAsDefaults)
{
    const TIniFile ini(PathOf(QStringLiteral("absent.ini")));
    EXPECT_EQ(ini.ReadString(QStringLiteral("Main"), QStringLiteral("PortNo"), QStringLiteral("d")), QStringLiteral("d"));
    EXPECT_EQ(ini.ReadInteger(QStringLiteral("Main"), QStringLiteral("PortNo"), 17), 17);
    EXPECT_TRUE(ini.ReadSection(QStringLiteral("Main")).isEmpty());
    // Reading must not create the file.
    EXPECT_FALSE(QFileInfo::exists(ini.FileName()));
}

TEST_F(IniFileTest, ReadingADirectoryGivesDefaults)
{
    // The path exists but is a folder; reading it must give defaults just as a missing file does,
    // without an exception.
    const TIniFile ini(Dir.path());
    EXPECT_EQ(ini.ReadString(QStringLiteral("Main"), QStringLiteral("PortNo"), QStringLiteral("d")), QStringLiteral("d"));
    EXPECT_TRUE(ini.ReadSection(QStringLiteral("Main")).isEmpty());
}

TEST_F(IniFileTest, ReadSectionListsKeyNamesInFileOrder)
{
    const QString path = PathOf(QStringLiteral("modbus_cfg.ini"));
    PutBytes(path, ReadFixture);
    const TIniFile ini(path);
    // A key that occurs twice is listed twice, although ReadString only reaches the first. Comment
    // lines and the line without an equals sign are left out, and the names come back trimmed but
    // in the file's spelling.
    EXPECT_EQ(ini.ReadSection(QStringLiteral("main")), QStringList({"PortNo", "Baud", "Empty", "Blank", "Eq", "PortNo"}));
    EXPECT_EQ(ini.ReadSection(QStringLiteral("Ports")), QStringList({"COM5", "PortNo"}));
    EXPECT_TRUE(ini.ReadSection(QStringLiteral("Nowhere")).isEmpty());
}

// ---------------------------------------------------------------- integers

struct IntegerCase {
    const char* Text;
    // When false, the caller's default must come back and Expected is not looked at.
    bool Valid;
    int Expected;
};

// Decimal text must fit the signed range, so 2147483648 is refused. Hex text may fill all 32 bits
// and is taken as a signed pattern: 0x80000000 gives INT_MIN and $FFFFFFFF gives -1. A sign goes
// before the hex prefix, never after it, and leading zeros don't mean octal: "0010" is 10.
const IntegerCase IntegerCases[] = {
    {"0", true, 0},
    {"123", true, 123},
    {"+7", true, 7},
    {"-15", true, -15},
    {"0010", true, 10},
    {"2147483647", true, INT_MAX},
    {"-2147483648", true, INT_MIN},
    {"0x10", true, 16},
    {"0X10", true, 16},
    {"$1F", true, 31},
    {"0XfF", true, 255},
    {"-0x10", true, -16},
    {"+$10", true, 16},
    {"-$1", true, -1},
    {"0x7FFFFFFF", true, INT_MAX},
    {"0x80000000", true, INT_MIN},
    {"$FFFFFFFF", true, -1},
    {"0xfffffffe", true, -2},
    {"2147483648", false, 0},
    {"-2147483649", false, 0},
    {"123456789012", false, 0},
    {"99999999999999999999999", false, 0},
    {"0x100000000", false, 0},
    {"0x", false, 0},
    {"$", false, 0},
    {"", false, 0},
    {"-", false, 0},
    {"+", false, 0},
    {"abc", false, 0},
    {"12abc", false, 0},
    {"1 2", false, 0},
    {"- 1", false, 0},
    {"--1", false, 0},
    {"+-1", false, 0},
    {"1.5", false, 0},
    {"1e3", false, 0},
    {"0x1G", false, 0},
    {"0x-1", false, 0},
    {"0x 1", false, 0},
    {"$$1", false, 0},
    {"x10", false, 0},
    {"10h", false, 0},
    {"\xD9\xA3", false, 0},      // ARABIC-INDIC DIGIT THREE
    {"\xEF\xBC\x91", false, 0},  // FULLWIDTH DIGIT ONE
};

TEST_F(IniFileTest, ReadIntegerAcceptsDecimalAndHexInTheInt32Range)
{
    // Differs from each expected value in the table, so a default can't pass for a parsed number,
    // nor the other way round.
    constexpr int Default = 4242;
    const QString path = PathOf(QStringLiteral("modbus_cfg.ini"));
    QByteArray text = "[N]\n";
    const int count = int(sizeof(IntegerCases) / sizeof(IntegerCases[0]));
    // Each row becomes a key of its own, K0, K1 and so on, with blanks around the value that have
    // to be trimmed. The row with empty text leaves a key that is present but blank, which must
    // read as the default here, unlike in ReadString.
    for (int i = 0; i < count; ++i)
        text += "K" + QByteArray::number(i) + " = " + IntegerCases[i].Text + " \n";
    PutBytes(path, text);

    const TIniFile ini(path);
    for (int i = 0; i < count; ++i) {
        const IntegerCase& c = IntegerCases[i];
        SCOPED_TRACE(std::string("value \"") + c.Text + "\"");
        // Section and key are asked for in lower case while the file has "N" and "K", so names
        // must match without regard to case here too.
        EXPECT_EQ(ini.ReadInteger(QStringLiteral("n"), QStringLiteral("k%1").arg(i), Default),
                  c.Valid ? c.Expected : Default);
    }
    EXPECT_EQ(ini.ReadInteger(QStringLiteral("N"), QStringLiteral("Missing"), Default), Default);
}

// ---------------------------------------------------------------- writing

struct WriteCase {
    const char* Name;
    // Null and empty are different cases: QByteArray() means no file is made, QByteArray("") means
    // a file of zero bytes.
    QByteArray Before;  // null: no file
    const char* Section;
    const char* Key;
    const char* Value;
    // The whole file after the write, with every line ended by CR LF, also where Before had bare
    // LF or no final line end.
    QByteArray After;
};

// A replaced line is written anew without its blanks, "  Baud = 9600 " becoming "Baud=19200", but
// with the key as the file spells it. Other lines keep their bytes apart from the line end. A new
// key goes after the last key line of its section, or right after the header if there is none; a
// new section goes to the end of the file.
const WriteCase WriteCases[] = {
    {"new file", QByteArray(), "Main", "PortNo", "3", "[Main]\r\nPortNo=3\r\n"},
    {"empty file", QByteArray(""), "Main", "PortNo", "3", "[Main]\r\nPortNo=3\r\n"},
    {"replace in a middle section, everything else kept",
     "; cfg\ntop=1\n\n[Before]\nPortNo=1\n\n[Main]\nPortNo=1\n  Baud = 9600 \n;Baud=0\nnote\n\n[Ports]\nCOM5=/dev/ttyUSB0\n",
     "Main", "Baud", "19200",
     "; cfg\r\ntop=1\r\n\r\n[Before]\r\nPortNo=1\r\n\r\n[Main]\r\nPortNo=1\r\nBaud=19200\r\n;Baud=0\r\nnote\r\n\r\n"
     "[Ports]\r\nCOM5=/dev/ttyUSB0\r\n"},
    {"names matched without regard to case keep the file's spelling", "[Main]\r\nbAUD=9600\r\n", " MAIN ", "Baud ",
     "19200", "[Main]\r\nbAUD=19200\r\n"},
    {"first of two equal keys replaced", "[Main]\nA=1\nA=2\n", "Main", "a", "9", "[Main]\r\nA=9\r\nA=2\r\n"},
    {"key added after the last key line, before comments and blank lines",
     "[Main]\nPortNo=1\n  Baud = 9600\n; about ports\n\n\n[Ports]\nCOM5=/dev/ttyUSB0\n", "Main", "Parity", "E",
     "[Main]\r\nPortNo=1\r\n  Baud = 9600\r\nParity=E\r\n; about ports\r\n\r\n\r\n[Ports]\r\nCOM5=/dev/ttyUSB0\r\n"},
    {"key added to a section without keys", "[Main]\n\n[Ports]\n", "Main", "PortNo", "2",
     "[Main]\r\nPortNo=2\r\n\r\n[Ports]\r\n"},
    {"key of another section left alone", "[Ports]\nPortNo=9\n[Main]\nBaud=1\n", "Main", "PortNo", "3",
     "[Ports]\r\nPortNo=9\r\n[Main]\r\nBaud=1\r\nPortNo=3\r\n"},
    {"section added at the end of a file without a final line end", "[Main]\nPortNo=1", "Ports", "COM1", "/dev/ttyS0",
     "[Main]\r\nPortNo=1\r\n[Ports]\r\nCOM1=/dev/ttyS0\r\n"},
    {"bytes that are not UTF-8 survive",
     "[Notes]\nWho=M\xFCller\n\xFF\xFE raw line\n[Gr\xFC\xDF"
     "e]\nx=\xE9\n[Main]\nPortNo=1\n",
     "Main", "PortNo", "2",
     "[Notes]\r\nWho=M\xFCller\r\n\xFF\xFE raw line\r\n[Gr\xFC\xDF"
     "e]\r\nx=\xE9\r\n[Main]\r\nPortNo=2\r\n"},
    {"value written as UTF-8", "[Main]\n", "Main", "Name",
     "Gr\xC3\xBC\xC3\x9F"
     "e",
     "[Main]\r\nName=Gr\xC3\xBC\xC3\x9F"
     "e\r\n"},
    {"byte order mark kept", "\xEF\xBB\xBF[Main]\nPortNo=1\n", "Main", "PortNo", "2",
     "\xEF\xBB\xBF[Main]\r\nPortNo=2\r\n"},
    {"CR LF file stays CR LF", "[Main]\r\nPortNo=1\r\n\r\n[Ports]\r\nCOM5=/dev/ttyUSB0\r\n", "Main", "PortNo", "2",
     "[Main]\r\nPortNo=2\r\n\r\n[Ports]\r\nCOM5=/dev/ttyUSB0\r\n"},
};

TEST_F(IniFileTest, WriteStringChangesOnlyTheOneKey)
{
    for (const WriteCase& c : WriteCases) {
        SCOPED_TRACE(c.Name);
        const QString path = PathOf(QStringLiteral("modbus_cfg.ini"));
        // The rows share one path, so the previous row's result has to go first, or "new file"
        // would find a file.
        QFile::remove(path);
        if (!c.Before.isNull())
            PutBytes(path, c.Before);

        TIniFile ini(path);
        ini.WriteString(QString::fromUtf8(c.Section), QString::fromUtf8(c.Key), QString::fromUtf8(c.Value));
        // Compared as raw bytes: some rows hold bytes that are not valid UTF-8, and decoding them
        // would hide a change.
        EXPECT_EQ(GetBytes(path), c.After);
        // Read through the object that wrote, so a copy it may hold of the old contents would show
        // up here.
        EXPECT_EQ(ini.ReadString(QString::fromUtf8(c.Section), QString::fromUtf8(c.Key), QStringLiteral("<default>")),
                  QString::fromUtf8(c.Value));

        // Writing the same value again changes nothing.
        ini.WriteString(QString::fromUtf8(c.Section), QString::fromUtf8(c.Key), QString::fromUtf8(c.Value));
        // Guards against a second key line, a second section or line ends that grow with each
        // write.
        EXPECT_EQ(GetBytes(path), c.After);
    }
}

TEST_F(IniFileTest, WriteIntegerWritesDecimal)
{
    const QString path = PathOf(QStringLiteral("modbus_cfg.ini"));
    TIniFile ini(path);
    // 255 and -255 would look different if written as hex; the two limits check that the full
    // range makes the round trip.
    const int values[] = {0, 255, -255, INT_MAX, INT_MIN};
    for (int value : values) {
        SCOPED_TRACE(value);
        ini.WriteInteger(QStringLiteral("Main"), QStringLiteral("Baud"), value);
        // The file holds exactly one key after each turn, so every write replaces the one before
        // instead of adding a line.
        EXPECT_EQ(GetBytes(path), "[Main]\r\nBaud=" + QByteArray::number(value) + "\r\n");
        EXPECT_EQ(ini.ReadInteger(QStringLiteral("Main"), QStringLiteral("Baud"), 4242), value);
    }
}

TEST_F(IniFileTest, PortsSurviveRepeatedWritesToMain)
{
    const QString path = PathOf(QStringLiteral("modbus_cfg.ini"));
    PutBytes(path, "[Main]\nPortNo=1\nBaud=9600\n\n[Ports]\nCOM1=/dev/ttyS0\nCOM5=/dev/ttyUSB0\n"
                   "COM12 = /dev/serial/by-id/usb-FTDI_FT232R-if00-port0\n");
    TIniFile ini(path);
    // The first round adds LastFile and later rounds replace it. The last round is 4, which gives
    // PortNo=4, Baud=19204 and /tmp/r4.csv below.
    for (int round = 0; round < 5; ++round) {
        ini.WriteInteger(QStringLiteral("Main"), QStringLiteral("PortNo"), round);
        ini.WriteInteger(QStringLiteral("Main"), QStringLiteral("Baud"), 19200 + round);
        ini.WriteString(QStringLiteral("Main"), QStringLiteral("LastFile"), QStringLiteral("/tmp/r%1.csv").arg(round));
    }
    // LastFile stands right after Baud, before the blank line that parts the sections, and the
    // blanks around the equals sign of COM12 are still there because that line was never
    // rewritten.
    EXPECT_EQ(GetBytes(path),
              "[Main]\r\nPortNo=4\r\nBaud=19204\r\nLastFile=/tmp/r4.csv\r\n\r\n[Ports]\r\nCOM1=/dev/ttyS0\r\n"
              "COM5=/dev/ttyUSB0\r\nCOM12 = /dev/serial/by-id/usb-FTDI_FT232R-if00-port0\r\n");
    EXPECT_EQ(ini.ReadSection(QStringLiteral("Ports")), QStringList({"COM1", "COM5", "COM12"}));
    EXPECT_EQ(ini.ReadString(QStringLiteral("Ports"), QStringLiteral("com12"), QString()),
              QStringLiteral("/dev/serial/by-id/usb-FTDI_FT232R-if00-port0"));
}

TEST_F(IniFileTest, ALineBreakInAValueCannotAddKeysOrSections)
{
    const QString path = PathOf(QStringLiteral("modbus_cfg.ini"));
    PutBytes(path, "[Main]\nPortNo=1\n[Ports]\nCOM5=/dev/ttyUSB0\n");
    TIniFile ini(path);
    // Holds all three kinds of line break: CR LF, a bare LF and a bare CR. Written as they are,
    // they would make a new key and a new section.
    ini.WriteString(QStringLiteral("Ports"), QStringLiteral("COM5"),
                    QStringLiteral("x\r\nCOM6=/dev/ttyS1\n[Extra]\rK=1"));
    // Each CR or LF turns into one blank, so the CR LF pair leaves two and the others one each.
    EXPECT_EQ(GetBytes(path), "[Main]\r\nPortNo=1\r\n[Ports]\r\nCOM5=x  COM6=/dev/ttyS1 [Extra] K=1\r\n");
    // The rest of the text, equals signs included, belongs to the value of COM5, since a line is
    // split at its first equals sign.
    EXPECT_EQ(ini.ReadSection(QStringLiteral("Ports")), QStringList({"COM5"}));
    EXPECT_TRUE(ini.ReadSection(QStringLiteral("Extra")).isEmpty());
}

// ---------------------------------------------------------------- failures

// Writes between BeginUpdate and EndUpdate go to the file in one
// replacement: until then the file is as it was, while reads see them.
TEST_F(IniFileTest, AnUpdateWritesItsKeysTogether)
{
    const QString path = PathOf(QStringLiteral("modbus_cfg.ini"));
    const QByteArray before = "[Main]\r\nPortNo=1\r\nBaud=12\r\n[Ports]\r\nCOM1=/dev/ttyUSB0\r\n";
    PutBytes(path, before);
    TIniFile ini(path);
    ini.BeginUpdate();
    ini.WriteInteger(QStringLiteral("Main"), QStringLiteral("PortNo"), 4);
    ini.WriteInteger(QStringLiteral("Main"), QStringLiteral("Baud"), 6);
    // This section doesn't exist yet, so the update covers an added section as well as replaced
    // values.
    ini.WriteInteger(QStringLiteral("Options"), QStringLiteral("FastReply"), 1);
    EXPECT_EQ(GetBytes(path), before) << "nothing reaches the file before the end";
    // The pending value 4 is read although the file still says 1.
    EXPECT_EQ(ini.ReadInteger(QStringLiteral("Main"), QStringLiteral("PortNo"), 0), 4);
    EXPECT_EQ(ini.ReadSection(QStringLiteral("Options")), QStringList{QStringLiteral("FastReply")});
    ini.EndUpdate();
    EXPECT_EQ(GetBytes(path), QByteArray("[Main]\r\nPortNo=4\r\nBaud=6\r\n[Ports]\r\nCOM1=/dev/ttyUSB0\r\n"
                                         "[Options]\r\nFastReply=1\r\n"));
    // An update without writes leaves the file alone; one whose file cannot be
    // replaced raises at its end.
    ini.BeginUpdate();
    ini.EndUpdate();
    // The path is the temporary folder itself, which can't be replaced by a file.
    TIniFile folder(Dir.path());
    folder.BeginUpdate();
    // Must not raise: inside an update the write is only kept, and the call stands outside the try
    // block.
    folder.WriteInteger(QStringLiteral("Main"), QStringLiteral("PortNo"), 2);
    try {
        folder.EndUpdate();
        // Reached only if EndUpdate returned without raising.
        ADD_FAILURE() << "no error";
    } catch (const EIniFileException& error) {
        EXPECT_TRUE(error.Message.startsWith(QStringLiteral("Unable to write to "))) << error.Message.toStdString();
    }
    // The failed update must not have put a file in the folder's place.
    EXPECT_TRUE(QFileInfo(Dir.path()).isDir());
}

TEST_F(IniFileTest, WriteFailureNamesTheAbsolutePath)
{
    // Serves as a "parent folder" that is really a file; its contents are compared at the end.
    PutBytes(PathOf(QStringLiteral("afile")), "not a folder\n");
    ASSERT_TRUE(QDir(Dir.path()).mkdir(QStringLiteral("adir")));
    const QString cases[] = {
        PathOf(QStringLiteral("afile/modbus_cfg.ini")),    // parent is a regular file
        PathOf(QStringLiteral("adir")),                    // the path is a folder
        PathOf(QStringLiteral("missing/modbus_cfg.ini")),  // parent does not exist
    };
    for (const QString& path : cases) {
        SCOPED_TRACE(path.toStdString());
        TIniFile ini(path);
        EXPECT_THAT(WriteFailure(ini), NamesFileAndReason(path));
    }
    // The failed writes must leave no trace: the file keeps its text, the folder stays a folder,
    // and the missing parent is not created.
    EXPECT_EQ(GetBytes(PathOf(QStringLiteral("afile"))), "not a folder\n");
    EXPECT_TRUE(QFileInfo(PathOf(QStringLiteral("adir"))).isDir());
    EXPECT_FALSE(QFileInfo::exists(PathOf(QStringLiteral("missing"))));
}

TEST_F(IniFileTest, WriteFailureForARelativePathNamesTheAbsolutePath)
{
    PutBytes(PathOf(QStringLiteral("afile")), "x");
    const QString previous = QDir::currentPath();
    // The current folder belongs to the whole process, hence the way back is kept in "previous".
    ASSERT_TRUE(QDir::setCurrent(Dir.path()));
    TIniFile ini(QStringLiteral("afile/modbus_cfg.ini"));
    // Has to run before the folder is changed back, because the relative path only leads to
    // "afile" from here.
    const QString message = WriteFailure(ini);
    // Done before the check, so the tests that follow don't run in a folder that is removed with
    // this fixture.
    QDir::setCurrent(previous);
    EXPECT_THAT(message, NamesFileAndReason(QDir(Dir.path()).filePath(QStringLiteral("afile/modbus_cfg.ini"))));
}

// Anything but a regular file is refused before a byte is written: the file
// is replaced by a rename, which would put a regular file in place of a
// device (as root, even in /dev).
TEST_F(IniFileTest, APathThatIsNoRegularFileIsRefusedAndLeftAsItIs)
{
    const QString fifo = PathOf(QStringLiteral("pipe.ini"));
    // Opening a FIFO for reading blocks by default until there is a writer, so code that simply
    // opened this path would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    for (const QString& path : {QStringLiteral("/dev/full"), QStringLiteral("/dev/null"), fifo}) {
        SCOPED_TRACE(path.toStdString());
        struct stat before {};
        ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &before), 0);
        TIniFile ini(path);
        EXPECT_THAT(WriteFailure(ini), NamesFileAndReason(path));
        struct stat after {};
        ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &after), 0);
        // The same inode and mode as before mean the device or pipe was neither replaced through a
        // rename nor turned into a regular file.
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
    }
}

// A write that fails after part of the text (here: the process may not write
// files beyond a few bytes, which stops root too) leaves the old file whole.
TEST_F(IniFileTest, AWriteThatFailsMidwayLeavesTheOldFileByteForByte)
{
    const QString path = PathOf(QStringLiteral("modbus_cfg.ini"));
    const QByteArray before = "[Main]\r\nPortNo=1\r\nBaud=12\r\n[Ports]\r\nCOM1=/dev/ttyUSB0\r\n";
    PutBytes(path, before);
    TIniFile ini(path);

    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // By default this signal ends the process, and the whole test run with it.
    const auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead
    struct rlimit small = saved;
    // Only the soft limit is lowered, so it can be raised again without privileges. The first two
    // lines of the new text take 8 and 10 bytes, so 16 is reached within the second line.
    small.rlim_cur = 16;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // Kept for later, because the limit holds for every file the process writes, test reports
    // included; the checks wait until it is lifted. If nothing is raised the message stays empty
    // and fails the match.
    QString message;
    try {
        ini.WriteString(QStringLiteral("Ports"), QStringLiteral("COM2"), QStringLiteral("/dev/ttyUSB1"));
    } catch (const EIniFileException& e) {
        message = e.Message;
    }
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, oldHandler);

    EXPECT_THAT(message, NamesFileAndReason(path));
    EXPECT_EQ(GetBytes(path), before);
    // Hidden files are listed too, so a leftover whose name starts with a dot would be noticed.
    EXPECT_EQ(QDir(Dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"modbus_cfg.ini"})
        << "no temporary file is left behind";
}

TEST_F(IniFileTest, ASymbolicLinkIsWrittenThroughAndThePermissionsStay)
{
    const QString target = PathOf(QStringLiteral("real.ini"));
    const QString link = PathOf(QStringLiteral("modbus_cfg.ini"));
    PutBytes(target, "[Main]\r\nPortNo=1\r\n");
    // Owner-only permissions, narrower than new files commonly get, so a replacement made with
    // default permissions would show.
    ASSERT_TRUE(QFile::setPermissions(target, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    ASSERT_TRUE(QFile::link(target, link));
    TIniFile ini(link);
    ini.WriteInteger(QStringLiteral("Main"), QStringLiteral("PortNo"), 4);
    // A rename onto the link's own path would have put a regular file in place of the link and
    // left the target unchanged.
    EXPECT_TRUE(QFileInfo(link).isSymLink());
    EXPECT_EQ(GetBytes(target), "[Main]\r\nPortNo=4\r\n");
    // Qt reports the rights of the current user beside those of the owner. The test owns the file,
    // so both sets are expected although only the owner's were set.
    EXPECT_EQ(QFileInfo(target).permissions(),
              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser);
}

// Gives a folder its permissions back before QTemporaryDir removes it.
class PermissionsGuard {
public:
    PermissionsGuard(QString path, QFileDevice::Permissions restore) : Path(std::move(path)), Restore(restore) {}
    // Being a destructor, it also runs when an ASSERT or GTEST_SKIP returns early from the body.
    ~PermissionsGuard() { QFile::setPermissions(Path, Restore); }

private:
    QString Path;
    QFileDevice::Permissions Restore;
};

TEST_F(IniFileTest, WriteFailsInAReadOnlyFolderWithoutTheFile)
{
    // ASSERT and GTEST_SKIP return from the lambda they stand in, so nothing that relies on them
    // should follow this call in the test.
    RunUnprivileged(Dir.path(), [&] {
        const QString folder = PathOf(QStringLiteral("ro"));
        ASSERT_TRUE(QDir(Dir.path()).mkdir(QStringLiteral("ro")));
        // Built after the folder exists, to read its permissions, and before they are changed, so
        // that the original ones are restored.
        const PermissionsGuard guard(folder, QFileInfo(folder).permissions());
        // The execute bits stay so that names inside the folder can still be looked up; only
        // writing is taken away.
        ASSERT_TRUE(QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::ExeOwner |
                                                      QFileDevice::ReadGroup | QFileDevice::ExeGroup |
                                                      QFileDevice::ReadOther | QFileDevice::ExeOther));
        QFile probe(QDir(folder).filePath(QStringLiteral("probe")));
        // Trying it out is the sure way to know: root, for one, is not held back by permission
        // bits. The probe is removed so the folder is as empty as before.
        if (probe.open(QIODevice::WriteOnly)) {
            probe.close();
            probe.remove();
            GTEST_SKIP() << "a read-only folder does not stop this user (root?) from creating files";
        }

        const QString path = QDir(folder).filePath(QStringLiteral("modbus_cfg.ini"));
        TIniFile ini(path);
        EXPECT_THAT(WriteFailure(ini), NamesFileAndReason(path));
        EXPECT_FALSE(QFileInfo::exists(path));
    });
}

TEST_F(IniFileTest, WriteFailsOnAReadOnlyFileAndLeavesItAsItWas)
{
    RunUnprivileged(Dir.path(), [&] {
        const QString path = PathOf(QStringLiteral("modbus_cfg.ini"));
        const QByteArray before = "[Main]\nPortNo=1\n";
        PutBytes(path, before);
        const PermissionsGuard guard(path, QFileInfo(path).permissions());
        ASSERT_TRUE(QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther));
        // Opened for appending, which needs write permission but doesn't truncate; the old text
        // must still be there for the last comparison.
        QFile probe(path);
        if (probe.open(QIODevice::Append)) {
            probe.close();
            GTEST_SKIP() << "a read-only file does not stop this user (root?) from writing it";
        }

        TIniFile ini(path);
        // A rename needs write permission on the folder, not on the file it replaces, so the
        // file's own read-only state has to be respected separately.
        EXPECT_THAT(WriteFailure(ini), NamesFileAndReason(path));
        EXPECT_EQ(GetBytes(path), before);
    });
}

TEST_F(IniFileTest, AFileThatCannotBeReadIsNotOverwritten)
{
    RunUnprivileged(Dir.path(), [&] {
        const QString path = PathOf(QStringLiteral("modbus_cfg.ini"));
        // The second section matters: code that took an unreadable file for an empty one would
        // write only [Main] with the new key and lose the ports.
        const QByteArray before = "[Main]\nPortNo=1\n[Ports]\nCOM5=/dev/ttyUSB0\n";
        PutBytes(path, before);
        const PermissionsGuard guard(path, QFileInfo(path).permissions());
        // Writing stays allowed, so it is the failed read alone that has to stop the write. A
        // missing file, by contrast, is simply created.
        ASSERT_TRUE(QFile::setPermissions(path, QFileDevice::WriteOwner));
        QFile probe(path);
        if (probe.open(QIODevice::ReadOnly)) {
            probe.close();
            GTEST_SKIP() << "a write-only file can still be read by this user (root?)";
        }

        TIniFile ini(path);
        EXPECT_THAT(WriteFailure(ini), NamesFileAndReason(path));
        // GetBytes needs read permission, or it would return its "<unreadable>" marker. The guard
        // still puts the original permissions back afterwards.
        QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        EXPECT_EQ(GetBytes(path), before);
    });
}

// The new text goes into a temporary file beside the old one, so a folder
// that takes no new files cannot be written, even where the file itself could.
TEST_F(IniFileTest, AFileInAReadOnlyFolderIsReportedAndLeftAsItWas)
{
    RunUnprivileged(Dir.path(), [&] {
        const QString folder = PathOf(QStringLiteral("ro"));
        ASSERT_TRUE(QDir(Dir.path()).mkdir(QStringLiteral("ro")));
        const QString path = QDir(folder).filePath(QStringLiteral("modbus_cfg.ini"));
        const QByteArray before = "[Main]\nPortNo=1\n";
        // The file has to be in place before the folder is closed to new files.
        PutBytes(path, before);
        const PermissionsGuard guard(folder, QFileInfo(folder).permissions());
        // Only the folder changes; the file keeps its own permissions.
        ASSERT_TRUE(QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
        QFile probe(QDir(folder).filePath(QStringLiteral("probe")));
        if (probe.open(QIODevice::WriteOnly)) {
            probe.close();
            probe.remove();
            GTEST_SKIP() << "a read-only folder does not stop this user (root?) from creating files";
        }

        TIniFile ini(path);
        // The folder must be reported as a failure, without falling back to writing over the old
        // file in place, which could leave it half written.
        EXPECT_THAT(WriteFailure(ini), NamesFileAndReason(path));
        EXPECT_EQ(GetBytes(path), before);
    });
}

}  // namespace

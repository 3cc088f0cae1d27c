// The ports offered for choosing, gathered from the port in use, [Ports], the
// ports the system reports and a by-id folder: here pseudo-terminals stand
// for the adapters and a temporary folder of symlinks for /dev/serial/by-id.
#include "framework/IniFile.h"
#include "serial/PortList.h"
#include "serial/PortMap.h"
#include "support/PtyPair.h"
#include "support/QtPrinters.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <vector>

namespace {

// Tests of PortList::Gather, run against sources that each test builds for itself. Map writes
// [Ports] entries into a settings file, Link makes symlinks, three pseudo-terminals serve as
// existing devices, and Reported makes up what the system would say. The sources have to be in
// place before the Gather helper is called, because it passes on only their paths, the current
// port and the reported list. The tests then compare the returned entries by name, device,
// resolved target, flags and display text.
class PortListing : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here keeps the test body from running, so no test works on paths in a
        // folder that does not exist.
        ASSERT_TRUE(Folder.isValid());
        ASSERT_TRUE(QDir(Folder.path()).mkdir(QStringLiteral("by-id")));
    }

    QString Ini() const { return Folder.filePath(QStringLiteral("modbus_cfg.ini")); }
    QString ById() const { return Folder.filePath(QStringLiteral("by-id")); }

    // The TIniFile is a temporary that is gone when the statement ends, so no settings object is
    // still open on the file when Gather reads it.
    void Map(int n, const QString& device) { TIniFile(Ini()).WriteString("Ports", PortMap::ComName(n), device); }

    // A symlink in the by-id folder (or anywhere under the test folder).
    QString Link(const QString& name, const QString& target, const QString& folder = QString())
    {
        // An empty folder means by-id. QFile::link does not need the target to exist, which lets a
        // test make a dangling link, but it refuses to replace an existing file.
        const QString path = QDir(folder.isEmpty() ? ById() : folder).filePath(name);
        EXPECT_TRUE(QFile::link(target, path)) << path.toStdString();
        return path;
    }

    QList<PortList::Entry> Gather(const QString& current, const QList<SystemPort>& reported)
    {
        return PortList::Gather(Ini(), current, ById(), reported);
    }

    // The entries that lead to the device at `path`.
    static int CountFor(const QList<PortList::Entry>& entries, const QString& path)
    {
        // Compares the resolved Target and not Device, so an entry that reaches the device through
        // a symlink is counted as well.
        int count = 0;
        for (const PortList::Entry& entry : entries)
            count += entry.Target == path ? 1 : 0;
        return count;
    }

    QTemporaryDir Folder;
    PtyPair A;
    PtyPair B;
    PtyPair C;
};

// An id of -1 means that the system gave none.
SystemPort Reported(const QString& device, const QString& description = QString(), int vendor = -1, int product = -1)
{
    SystemPort port;
    port.Device = device;
    port.Description = description;
    port.VendorId = vendor;
    port.ProductId = product;
    return port;
}

}  // namespace

// However many sources name one device, and under whichever of its names,
// it is listed once, with the name it already has where it has one.
TEST_F(PortListing, EachDeviceOnceWhateverFindsIt)
{
    struct Case {
        const char* what;
        std::function<void()> prepare;  // writes [Ports], makes links
        QString current;
        QList<SystemPort> reported;
        // An empty string stands for a device expected to be listed under its own path; the loop
        // puts the path in its place.
        const char* name;  // the one entry of A
        QString device;    // its Device
        // True where the number is only proposed by the list, false where the name comes from a
        // [Ports] entry or is the path itself.
        bool tentative;
    };
    const QString a = A.SlavePath();
    // Spelled out here because the table needs the path as an expected value before any case has
    // made the link.
    const QString link = ById() + QStringLiteral("/usb-FTDI_FT232R_A1-if00-port0");
    const QString alias = Folder.filePath(QStringLiteral("alias"));
    const std::vector<Case> cases = {
        {"reported and linked", [&] { Link("usb-FTDI_FT232R_A1-if00-port0", a); }, QString(), {Reported(a)}, "COM1", link, true},
        {"reported twice", [] {}, QString(), {Reported(a), Reported(a)}, "COM1", a, true},
        {"entry by link, reported by path",
         [&] {
             Link("usb-FTDI_FT232R_A1-if00-port0", a);
             Map(5, link);
         },
         QString(),
         {Reported(a)},
         "COM5",
         link,
         false},
        {"two entries, by path and by link: the lower",
         [&] {
             // Both entries resolve to A, so they merge into one. COM3 is kept with the device
             // text of its own entry, the plain path, although a by-id link exists.
             Link("usb-FTDI_FT232R_A1-if00-port0", a);
             Map(8, link);
             Map(3, a);
         },
         QString(),
         {Reported(a)},
         "COM3",
         a,
         false},
        {"the current name wins over a lower entry",
         [&] {
             // The same entries as in the case before; only the current name differs, and it
             // brings its own device text, the link, along.
             Link("usb-FTDI_FT232R_A1-if00-port0", a);
             Map(8, link);
             Map(3, a);
         },
         "COM8",
         {Reported(a)},
         "COM8",
         link,
         false},
        {"entry through a link outside by-id",
         [&] {
             Link("alias", a, Folder.path());
             Map(4, alias);
         },
         QString(),
         {Reported(a)},
         "COM4",
         alias,
         false},
        {"current port named by its path", [] {}, a, {Reported(a)}, "", a, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one fixture. An entry left over would name the device in the next case,
        // and a link left over would make Link fail.
        QFile::remove(Ini());
        QFile::remove(link);
        QFile::remove(alias);
        c.prepare();
        const QList<PortList::Entry> entries = Gather(c.current, c.reported);
        ASSERT_EQ(CountFor(entries, a), 1);
        // Looks the device up by its resolved path, which has to work even when the entry's Device
        // is a link. The result is used as an index below, hence the fatal check.
        const int i = PortList::Find(entries, a);
        ASSERT_GE(i, 0);
        const QString name = *c.name ? QString::fromLatin1(c.name) : a;
        EXPECT_EQ(entries[i].Name, name);
        EXPECT_EQ(entries[i].Device, c.device);
        EXPECT_EQ(entries[i].Target, a);
        EXPECT_EQ(entries[i].Tentative, c.tentative);
        EXPECT_EQ(entries[i].Current, !c.current.isEmpty());
        EXPECT_EQ(entries.size(), 1) << "nothing else is listed";
    }
}

// Devices without a name are shown with distinct numbers, past the entries,
// the current name and the /dev/ttyS defaults of what is listed; the list is
// in the order of the numbers, and showing it writes nothing.
TEST_F(PortListing, UnnamedDevicesGetDistinctNumbersPastEveryNameShown)
{
    const QString gone = Folder.filePath(QStringLiteral("gone"));
    // COM1 leads to a path that is never created, yet it still occupies number 1.
    Map(1, gone);
    Map(42, C.SlavePath());
    const QString linkB = Link("usb-Prolific_PL2303-if00-port0", B.SlavePath());
    QFile ini(Ini());
    ASSERT_TRUE(ini.open(QIODevice::ReadOnly));
    // The bytes are kept to show at the end that gathering left the file as it was.
    const QByteArray before = ini.readAll();
    ini.close();

    // A and B have no names, so they take 3 and 4 in the order they are reported: 1 is an entry, 2
    // is the default of /dev/ttyS1, and 42 is too high to matter.
    const QList<PortList::Entry> entries =
        Gather("COM42", {Reported(QStringLiteral("/dev/ttyS1")), Reported(A.SlavePath()), Reported(B.SlavePath())});

    const struct {
        const char* name;
        QString device;
        bool tentative;
        bool current;
    } expected[] = {
        {"COM1", gone, false, false},          // an entry, not connected
        {"COM2", "/dev/ttyS1", false, false},  // the default of /dev/ttyS1
        {"COM3", A.SlavePath(), true, false},  // 1 and 2 are shown
        {"COM4", linkB, true, false},          // 3 was just given; by its link
        {"COM42", C.SlavePath(), false, true},
    };
    // Fatal, because the loop indexes the expected table by the position in the list.
    ASSERT_EQ(entries.size(), int(std::size(expected)));
    for (int i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(entries[i].Name, QString::fromLatin1(expected[i].name));
        EXPECT_EQ(entries[i].Device, expected[i].device);
        EXPECT_EQ(entries[i].Tentative, expected[i].tentative);
        EXPECT_EQ(entries[i].Current, expected[i].current);
    }
    EXPECT_EQ(entries[0].Target, QString()) << "nothing is there";
    EXPECT_EQ(entries[3].Target, B.SlavePath());

    ASSERT_TRUE(ini.open(QIODevice::ReadOnly));
    EXPECT_EQ(ini.readAll(), before);
}

TEST_F(PortListing, EntriesShowTheirNameWhereTheyLeadAndWhatTheSystemSays)
{
    const QString gone = Folder.filePath(QStringLiteral("gone"));
    Map(7, gone);
    Map(42, C.SlavePath());
    const QString linkA = Link("usb-FTDI_FT232R_A1-if00-port0", A.SlavePath());
    // Numbers 7 and 42 are taken by entries, so A becomes COM1 and B COM2. B has a vendor but a
    // product of -1, so its text carries no ids.
    const QList<PortList::Entry> entries = Gather("COM42", {Reported(A.SlavePath(), "FT232R USB UART", 0x0403, 0x6001),
                                                            Reported(B.SlavePath(), "USB2.0-Ser!", 0x1a86, -1)});
    QStringList texts;
    for (const PortList::Entry& entry : entries)
        texts.append(entry.Text());
    // The arrow appears only where the device is a link to another path, and the part after the
    // colon only where there is a description or the device is missing.
    const QStringList expected = {
        QStringLiteral("COM1 (%1 → %2): FT232R USB UART [0403:6001]").arg(linkA, A.SlavePath()),
        QStringLiteral("COM2 (%1): USB2.0-Ser!").arg(B.SlavePath()),  // half the ids are no ids
        QStringLiteral("COM7 (%1): not connected").arg(gone),
        QStringLiteral("COM42 (%1)").arg(C.SlavePath()),
    };
    EXPECT_EQ(texts, expected);

    // C still has its COM42 entry, but the current port was given by path and that name wins. It
    // also comes ahead of the numbered entries.
    const QList<PortList::Entry> byPath = Gather(C.SlavePath(), {});
    ASSERT_FALSE(byPath.isEmpty());
    EXPECT_EQ(byPath[0].Text(), C.SlavePath()) << "a port named by its path shows the path alone, first";
}

TEST_F(PortListing, LinksThatLeadNowhereAndFoldersAreNotPorts)
{
    // The target is never created, so this link dangles.
    Link("usb-gone-if00-port0", Folder.filePath(QStringLiteral("unplugged")));
    ASSERT_TRUE(QDir(ById()).mkdir(QStringLiteral("sub")));
    // This link does resolve, but to a folder, so checking that the target exists would not be
    // enough to leave it out.
    Link("usb-folder", Folder.path());
    const QString linkA = Link("usb-FTDI_FT232R_A1-if00-port0", A.SlavePath());
    // Nothing is reported and no settings file exists, so the one entry can only come from the
    // by-id folder.
    const QList<PortList::Entry> entries = Gather(QString(), {});
    ASSERT_EQ(entries.size(), 1);
    EXPECT_EQ(entries[0].Device, linkA);
    EXPECT_EQ(entries[0].Target, A.SlavePath());
}

TEST_F(PortListing, AMissingByIdFolderListsTheRest)
{
    // Calls PortList::Gather directly, since the fixture's helper passes the by-id folder that
    // SetUp made.
    const QList<PortList::Entry> entries =
        PortList::Gather(Ini(), QString(), Folder.filePath(QStringLiteral("no-such-folder")), {Reported(A.SlavePath())});
    ASSERT_EQ(entries.size(), 1);
    EXPECT_EQ(entries[0].Device, A.SlavePath());
}

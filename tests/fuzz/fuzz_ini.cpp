// TIniFile against arbitrary settings files. The input becomes the file
// fuzz.ini in a temporary folder of this process (the only path ever written;
// run.sh points TMPDIR at a scratch folder in memory, since every write syncs
// the file). The sections and keys are found by a reading of the format
// written here, and each must read as that reading says. Then one existing
// key is rewritten, a key is added to an existing section and a new section
// with a key is added. Read again, every other key has the value it had, each
// section lists the keys it listed (plus the one added, last), and the
// written keys read back.
//
// The format as read here: lines end at LF (a CR before it belongs to the
// line end); a UTF-8 byte order mark in front is skipped. A line that,
// without blanks around it, is "[...]" starts a section named by the text
// between the brackets. A line with "=" after a non-empty name, that is
// no section line and does not start with ";" or "#", is a key line of the
// section above it: name and value are the texts before and after the first
// "=", without blanks around them. Names are UTF-8 and match without regard
// to case or surrounding blanks. Only a name's first section counts, and in
// it the first key line of a name.

#include "FuzzCheck.h"
#include "app/SettingsFile.h"
#include "framework/Exception.h"
#include "framework/IniFile.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>
#include <algorithm>
#include <iterator>
#include <map>
#include <set>
#include <vector>

namespace {

// Reads look at the whole file each time: keep the count of reads bounded.
constexpr size_t MaxCheckedKeys = 64;
constexpr qsizetype MaxCheckedSections = 64;

struct Key {
    QString Section;
    QString Name;
    QString Value;
    bool InFirstSection = true;  // in the first section of its name: the one read and written
};

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

QByteArray WithoutBlanks(const QByteArray& text)
{
    qsizetype first = 0;
    qsizetype last = text.size();
    while (first < last && IsBlank(text[first]))
        ++first;
    while (last > first && IsBlank(text[last - 1]))
        --last;
    return text.mid(first, last - first);
}

// How names match.
QString Identity(const QString& name)
{
    return name.trimmed().toCaseFolded();
}

struct Layout {
    QStringList Sections;   // every section line's name, in file order
    std::vector<Key> Keys;  // every key line inside a section, in file order

    // The value of a key as it should read, or `absent` when there is none.
    QString ValueOf(const QString& section, const QString& name, const QString& absent) const
    {
        for (const Key& k : Keys)
            if (k.InFirstSection && Identity(k.Section) == Identity(section) && Identity(k.Name) == Identity(name))
                return k.Value;
        return absent;
    }

    // The names a section lists.
    QStringList NamesIn(const QString& section) const
    {
        QStringList names;
        for (const Key& k : Keys)
            if (k.InFirstSection && Identity(k.Section) == Identity(section))
                names << k.Name;
        return names;
    }
};

Layout Read(QByteArray bytes)
{
    Layout layout;
    if (bytes.startsWith("\xEF\xBB\xBF"))
        bytes.remove(0, 3);
    bool inSection = false;
    bool firstOfItsName = false;
    QString section;
    std::set<QString> seen;
    for (QByteArray line : bytes.split('\n')) {
        if (line.endsWith('\r'))
            line.chop(1);
        const QByteArray text = WithoutBlanks(line);
        if (text.size() >= 2 && text.startsWith('[') && text.endsWith(']')) {
            section = QString::fromUtf8(WithoutBlanks(text.mid(1, text.size() - 2)));
            layout.Sections << section;
            inSection = true;
            firstOfItsName = seen.insert(Identity(section)).second;
            continue;
        }
        if (!inSection || text.isEmpty() || text.startsWith(';') || text.startsWith('#'))
            continue;
        const qsizetype eq = text.indexOf('=');
        if (eq > 0)
            layout.Keys.push_back({section, QString::fromUtf8(WithoutBlanks(text.left(eq))),
                                   QString::fromUtf8(WithoutBlanks(text.mid(eq + 1))), firstOfItsName});
    }
    return layout;
}

QString Unused(const QString& stem, const std::set<QString>& taken)
{
    for (int n = 0;; ++n) {
        const QString name = stem + QString::number(n);
        if (!taken.count(Identity(name)))
            return name;
    }
}

QTemporaryDir& Folder()
{
    static QTemporaryDir folder(QDir::tempPath() + QStringLiteral("/varnel-fuzz-ini-XXXXXX"));
    FUZZ_CHECK(folder.isValid(), "no temporary folder: %s", folder.errorString().toStdString().c_str());
    return folder;
}

std::string Shown(const QString& text)
{
    return text.toStdString();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const QString path = Folder().filePath(QStringLiteral("fuzz.ini"));
    {
        QFile file(path);
        FUZZ_CHECK(file.open(QIODevice::WriteOnly | QIODevice::Truncate), "cannot write %s", Shown(path).c_str());
        FUZZ_CHECK(file.write(bytes) == bytes.size(), "short write");
    }
    TIniFile ini(path);
    const QString absent = QStringLiteral("\x01<absent>");
    const Layout layout = Read(bytes);

    // As read before the writes, and as the format says.
    const std::vector<Key> checked(layout.Keys.begin(),
                                   layout.Keys.begin() + std::min(layout.Keys.size(), MaxCheckedKeys));
    QStringList before;
    for (const Key& k : checked) {
        before << ini.ReadString(k.Section, k.Name, absent);
        const QString expected = layout.ValueOf(k.Section, k.Name, absent);
        FUZZ_CHECK(before.back() == expected, "[%s] %s reads \"%s\", expected \"%s\"", Shown(k.Section).c_str(),
                   Shown(k.Name).c_str(), Shown(before.back()).c_str(), Shown(expected).c_str());
    }
    // Section Tcp as the window reads it: each entry of Listen, then of
    // RtuOverTcp, is a listener of its kind or refused, and the numbers
    // stay in their ranges.
    const SavedTcp tcp = ReadTcpSettings(ini);
    std::vector<bool> kinds;
    for (const bool rtu : {false, true}) {
        const QString list = ini.ReadString(QStringLiteral("Tcp"),
                                            rtu ? QStringLiteral("RtuOverTcp") : QStringLiteral("Listen"), QString());
        for (const QString& item : list.split(u','))
            if (!item.trimmed().isEmpty())
                kinds.push_back(rtu);
    }
    FUZZ_CHECK(tcp.Listeners.size() + size_t(tcp.Refused.size()) == kinds.size(),
               "[Tcp] gives %zu listeners and %lld refused of %zu entries", tcp.Listeners.size(),
               static_cast<long long>(tcp.Refused.size()), kinds.size());
    std::vector<bool> listened;
    for (const ListenAddress& listener : tcp.Listeners) {
        FUZZ_CHECK(!listener.Host.isEmpty(), "a listener of [Tcp] without a host");
        listened.push_back(listener.RtuOverTcp);
    }
    FUZZ_CHECK(std::is_sorted(listened.begin(), listened.end()), "[Tcp]: an RtuOverTcp listener before a Listen one");
    FUZZ_CHECK(!tcp.MaxConnections || (*tcp.MaxConnections >= 1 && *tcp.MaxConnections <= 1024),
               "[Tcp] MaxConnections %d", *tcp.MaxConnections);
    FUZZ_CHECK(tcp.IdleTimeoutMs <= MaxIdleTimeoutMs, "[Tcp] IdleTimeoutMs %u", tcp.IdleTimeoutMs);

    struct Listing {
        QString Name;  // as the file spells it
        QStringList Keys;
    };
    std::map<QString, Listing> listed;  // by section identity
    for (qsizetype i = 0; i < std::min(layout.Sections.size(), MaxCheckedSections); ++i) {
        const QString& name = layout.Sections[i];
        if (listed.count(Identity(name)))
            continue;
        listed[Identity(name)] = {name, layout.NamesIn(name)};
        const QStringList now = ini.ReadSection(name);
        FUZZ_CHECK(now == listed[Identity(name)].Keys, "section [%s] lists %s, expected %s", Shown(name).c_str(),
                   Shown(now.join(u'|')).c_str(), Shown(listed[Identity(name)].Keys.join(u'|')).c_str());
    }

    // What is written: an existing key, a new key in an existing section, a
    // new section. Which ones follows from the bytes, so a crash repeats.
    uint32_t pick = 0;
    for (uint8_t b : bytes)
        pick = pick * 31 + b;
    std::vector<Key> written;
    std::vector<Key> existing;
    std::copy_if(layout.Keys.begin(), layout.Keys.end(), std::back_inserter(existing),
                 [](const Key& k) { return k.InFirstSection; });
    if (!existing.empty()) {
        written.push_back(existing[pick % existing.size()]);
        written.back().Value = QStringLiteral("rewritten = 1 ; \u00fc");
    }
    if (!layout.Sections.isEmpty()) {
        const QString grown = layout.Sections[qsizetype((pick / 7) % uint32_t(layout.Sections.size()))];
        std::set<QString> taken;
        for (const Key& k : layout.Keys)
            if (Identity(k.Section) == Identity(grown))
                taken.insert(Identity(k.Name));
        written.push_back({grown, Unused(QStringLiteral("FuzzAddedKey"), taken), QStringLiteral("#added [x]")});
    }
    std::set<QString> sectionsTaken;
    for (const QString& s : layout.Sections)
        sectionsTaken.insert(Identity(s));
    const QString newSection = Unused(QStringLiteral("FuzzAddedSection"), sectionsTaken);
    written.push_back({newSection, QStringLiteral("Only"), QStringLiteral("new")});

    for (const Key& w : written) {
        try {
            ini.WriteString(w.Section, w.Name, w.Value);
        } catch (const Exception& e) {
            FUZZ_CHECK(false, "writing [%s] %s failed: %s", Shown(w.Section).c_str(), Shown(w.Name).c_str(), e.what());
        }
    }

    // Read again.
    auto sameKey = [](const Key& a, const Key& b) {
        return Identity(a.Section) == Identity(b.Section) && Identity(a.Name) == Identity(b.Name);
    };
    for (const Key& w : written) {
        const QString now = ini.ReadString(w.Section, w.Name, absent);
        FUZZ_CHECK(now == w.Value, "[%s] %s reads \"%s\" after writing \"%s\"", Shown(w.Section).c_str(),
                   Shown(w.Name).c_str(), Shown(now).c_str(), Shown(w.Value).c_str());
    }
    for (size_t i = 0; i < checked.size(); ++i) {
        if (std::any_of(written.begin(), written.end(), [&](const Key& w) { return sameKey(w, checked[i]); }))
            continue;
        const QString now = ini.ReadString(checked[i].Section, checked[i].Name, absent);
        FUZZ_CHECK(now == before[qsizetype(i)], "[%s] %s was \"%s\", reads \"%s\"", Shown(checked[i].Section).c_str(),
                   Shown(checked[i].Name).c_str(), Shown(before[qsizetype(i)]).c_str(), Shown(now).c_str());
    }
    for (const Key& w : written) {
        const auto section = listed.find(Identity(w.Section));
        if (section == listed.end())
            continue;
        QStringList& keys = section->second.Keys;
        if (std::none_of(keys.begin(), keys.end(), [&](const QString& k) { return Identity(k) == Identity(w.Name); }))
            keys << w.Name;
    }
    for (const auto& [id, expected] : listed) {
        const QStringList now = ini.ReadSection(expected.Name);
        FUZZ_CHECK(now == expected.Keys, "section [%s] lists %s, expected %s", Shown(expected.Name).c_str(),
                   Shown(now.join(u'|')).c_str(), Shown(expected.Keys.join(u'|')).c_str());
    }
    const QStringList added = ini.ReadSection(newSection);
    FUZZ_CHECK(added == QStringList{QStringLiteral("Only")}, "new section lists %s", Shown(added.join(u'|')).c_str());
    return 0;
}

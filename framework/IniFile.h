#pragma once
// TIniFile: reads and writes one INI file, the way a settings file beside the
// executable is kept. Every call reads the file anew and every write rewrites
// it at once. Section and key names match without regard to case; values are
// the text after "=" without leading and trailing blanks. Writing touches only
// the one key: other sections, keys and lines stay as they were. Written lines
// end in CR LF. A file, section or key that does not exist reads as the default.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

class TIniFile {
public:
    explicit TIniFile(QString fileName);

    const QString& FileName() const { return Path; }

    QString ReadString(const QString& section, const QString& key, const QString& defaultValue) const;
    // Decimal with an optional sign, or hexadecimal after "0x", "0X" or "$";
    // anything else (an empty value included) gives the default.
    int ReadInteger(const QString& section, const QString& key, int defaultValue) const;
    // Key names of a section, in file order.
    QStringList ReadSection(const QString& section) const;

    // Creates the file and the section when missing, replaces the key's value
    // when it exists, adds it at the end of its section otherwise.
    // The file is replaced whole or not at all. Raises EIniFileException
    // "Unable to write to <path>: <reason>" when it cannot be written.
    void WriteString(const QString& section, const QString& key, const QString& value);
    void WriteInteger(const QString& section, const QString& key, int value);

    // Writes made between BeginUpdate and EndUpdate reach the file together,
    // in one replacement at EndUpdate, so that a crash or a kill between two
    // of them leaves the file as it was or with all of them; reads meanwhile
    // see them. EndUpdate raises as a write does.
    void BeginUpdate();
    void EndUpdate();

private:
    QString Path;
    bool Updating = false;
    std::optional<QByteArray> Pending;  // the file's new text, once written to
};

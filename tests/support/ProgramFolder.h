#pragma once
// The built program as an operator installs it: a copy in a temporary folder
// of its own, where its settings file goes beside it. The settings file is
// looked up beside the executable as the system resolves it, so the program
// is copied, not linked. The test target names the built program in
// VARNEL_BINARY.
#include <QByteArray>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#ifndef VARNEL_BINARY
#error "VARNEL_BINARY must name the built program"
#endif

class ProgramFolder {
public:
    // Copies the program into the folder; the reason when it cannot, else
    // an empty text.
    QString Make() const
    {
        if (!Dir.isValid())
            return QStringLiteral("no temporary folder");
        if (!QFile::copy(QStringLiteral(VARNEL_BINARY), Binary()))
            return QStringLiteral("cannot copy %1 to %2").arg(QStringLiteral(VARNEL_BINARY), Binary());
        return QString();
    }

    QString Binary() const { return Dir.filePath(QStringLiteral("varnel")); }
    QString PathOf(const QString& name) const { return Dir.filePath(name); }
    QString PathOf(const char* name) const { return PathOf(QString::fromUtf8(name)); }
    // A file in the folder (the settings file, a device file), whole.
    bool WriteFile(const char* name, const QByteArray& bytes) const
    {
        QFile file(PathOf(name));
        return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
    }

    QTemporaryDir Dir;
};

#include "framework/FileReplace.h"

#include <QFileInfo>
#include <QSaveFile>

QString ReplaceFileContents(const QString& path, const QByteArray& data)
{
    const QFileInfo info(path);
    if (info.exists() && !info.isFile())
        return QStringLiteral("it is not a regular file");
    // Unbuffered, so that a write that fails is seen here: a buffered one
    // fails in the flush at commit, where it is not reported.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return file.errorString();
    if (file.write(data) != data.size()) {
        const QString reason = file.errorString();
        file.cancelWriting();
        return reason;
    }
    if (!file.commit())
        return file.errorString();
    return QString();
}

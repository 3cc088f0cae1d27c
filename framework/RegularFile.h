#pragma once
// Reads a whole file that a person named (an import, a device file, a command
// line) without ever waiting: only a regular file has an end. Opening a named
// pipe would wait for a writer, and a device or a pipe would never finish the
// read, with the window frozen or a headless run hung meanwhile. The path is
// looked at before it is opened, and the opened file again (without waiting,
// in case the path changed in between).

#include <QByteArray>
#include <QString>

struct RegularFileRead {
    enum class Outcome { Read, NotRegular, CannotOpen, TooLarge };

    Outcome Result = Outcome::CannotOpen;
    QByteArray Bytes;  // the whole file, when Read
    QString Reason;    // NotRegular: "it is not a regular file but a folder"; CannotOpen: the system's words
    qint64 Size = 0;   // TooLarge: the file's size

    bool Ok() const { return Result == Outcome::Read; }
};

// A file of limit bytes or more is not read (TooLarge).
RegularFileRead ReadRegularFile(const QString& path, qint64 limit);

#pragma once
// Writes a whole file so that it is replaced whole or not at all: the new
// bytes go to a temporary file beside the old one, which they replace in one
// rename once complete. A full disk, an I/O error or the process dying midway
// leaves the old file as it was. The folder must take new files, as it must to
// create the file in the first place. Anything at the path that is not a
// regular file (a device, a pipe, a folder) is refused before a byte is
// written, since the rename would put a regular file in its place.
//
// The path is walked as WritePlace.h says: a symbolic link that another user
// could have placed is refused, named in the reason; the user's own link in
// a folder only they may change is followed, and its target replaced. The
// temporary file is made with O_EXCL | O_NOFOLLOW in the folder held open, so
// a link planted after the walk is replaced by the rename, never written
// through. An existing file keeps its permission bits.

#include <QByteArray>
#include <QString>

// Empty on success, else the reason, in words for a message: a write that
// fails is named by its cause ("no space left on the device").
QString ReplaceFileContents(const QString& path, const QByteArray& data);

// Writes every byte to a descriptor, part after part; 0, or the errno of the
// write that failed.
int WriteWhole(int fd, const QByteArray& data);
// The words for the errno of a failed write.
QString WriteFailureReason(int error);

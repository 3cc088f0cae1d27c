#pragma once
// The folder a file the program writes goes into, found without ever writing
// through a symbolic link that another user could have placed.
//
// Root (or anyone) who writes where a path leads writes wherever a link on
// that path points. A link that another user owns, or that sits in a folder
// others may write (and so may put a link there, or replace one), can point
// at any file, a root-only one too: such a link is refused, named in the
// message. A user's own link in a folder only they (or root) may write is
// followed, as the user meant it. The kernel's protected-symlink rule does
// not help here: it acts on the open of the link, and the program reads the
// link itself.
//
// The path is walked one name at a time from a folder held open (O_PATH),
// each folder opened from the one before without following a link, so what
// was checked is what is used: a link put in place of a folder after the
// check makes the walk fail instead of leading elsewhere. The last name is
// looked at (not followed) in the folder held; a writer then creates its
// file there with O_EXCL | O_NOFOLLOW and renames it over that name, which
// replaces a link planted meanwhile instead of writing through it.

#include <QByteArray>
#include <QString>

#include <sys/stat.h>

class TWritePlace {
public:
    // Walks path: see Ok(). An empty path names nothing (ENOENT).
    explicit TWritePlace(const QString& path);
    ~TWritePlace();
    TWritePlace(const TWritePlace&) = delete;
    TWritePlace& operator=(const TWritePlace&) = delete;

    // The folder is held and the last name known.
    bool Ok() const { return Folder >= 0; }
    // The folder, open with O_PATH: for the *at calls.
    int FolderFd() const { return Folder; }
    // The last name, in the folder: never empty, never a link that was
    // followed (a link followed gives the name it points at).
    const QByteArray& Name() const { return LastName; }
    // The folder as a path with every link resolved, for a call that takes
    // a path only (bind).
    const QByteArray& FolderPath() const { return FolderText; }
    // What is at the last name now (lstat), when something is.
    bool Exists() const { return Found; }
    const struct stat& Existing() const { return Target; }

    // When not Ok: a link refused (the reason in words, naming the link),
    // or else the errno of the walk: ENOENT for a folder that is missing,
    // ENOTDIR, EACCES, ELOOP ...
    const QString& Refusal() const { return Refused; }
    int Error() const { return Errno; }
    // The refusal, or the system's words for the errno.
    QString Problem() const;

private:
    void Walk(const QByteArray& native);

    int Folder = -1;
    QByteArray LastName;
    QByteArray FolderText;
    bool Found = false;
    struct stat Target {};
    QString Refused;
    int Errno = 0;
};

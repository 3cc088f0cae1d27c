#pragma once
// Whether a file can be written at a path, looked at before the work whose end
// writes it begins: a headless run that would save at its end refuses to start
// instead of serving for hours and failing then.
//
// The path may name a regular file or nothing yet; its folder must exist and
// take a new file, which is tried: a file is made there and removed at once
// (the save replaces the target through a file beside it, so this is what the
// save needs; it also catches a read-only file system and a folder the user
// may not write, whatever the permission bits say to root). A symbolic link on
// the way that another user could have placed is refused as the save refuses
// it (WritePlace.h); the save looks again, so a link planted after this check
// is refused or replaced then.

#include <QString>

// Empty when the path can be written; otherwise the reason, such as "the
// folder /tmp/x does not exist", "it is a folder", "it is a named pipe", "it
// is a device", "the folder /data takes no new file: Permission denied",
// "/tmp/x/out.json is a symbolic link of another user (uid 65534); nothing is
// written through it".
QString SaveTargetProblem(const QString& path);

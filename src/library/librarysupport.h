#pragma once

// What every part of the library shares: the outcome of a step, a file
// descriptor that closes itself, and the few folder walks that the folder,
// the stager and recovery all make.

#include "changes.h"
#include "posix/uniquefd.h"

#include <QString>

#include <sys/stat.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace jiyu::library {

// Nothing, or why a step failed.
using Outcome = std::optional<PhotoLibraryError>;

// "what (ENAME)": the errno value's name, for developers.
QString errnoName(int code);
PhotoLibraryError failure(int code, const QString &what);

using posix::UniqueFd;

// staging/<uuid>/<file> and assets/<uuid>/<file>: nothing of ours is deeper.
inline constexpr int maxRemoveDepth = 3;

// The names the library gives its folders: lower-case UUIDs.
bool looksLikeUuid(const char *name);
// The same file, unchanged as far as its inode tells.
bool sameContent(const struct stat &a, const struct stat &b);
// Removes name below dirFd and, for a directory, what it holds down to depth
// levels, never following a symbolic link. Errors are logged and left for
// the next recovery.
void removeTree(int dirFd, const char *name, int depth);
// Every entry of an open folder but . and .., read through a description of
// its own; *complete says whether the folder could be read to its end.
std::vector<std::string> entriesOf(int dirFd, bool *complete = nullptr);

} // namespace jiyu::library

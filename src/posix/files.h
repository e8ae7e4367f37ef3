#pragma once

#include "uniquefd.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace jiyu::posix {

// Opens an existing regular file read-only by its exact path bytes (names
// need not be UTF-8), relative to dirFd when the path is relative. Opening
// never blocks, whatever sits at the name: a FIFO with no writer, a device;
// anything but a regular file is refused (no descriptor, error EINVAL), and
// the descriptor comes back in blocking mode. followLinks false refuses a symbolic link at the last component.
struct OpenedFile final {
    UniqueFd fd;
    struct stat status {};
    int error = 0; // 0, or the errno value of the failed step (EINVAL: not a regular file)
};
OpenedFile openRegularFile(const std::filesystem::path &path, bool followLinks = true, int dirFd = AT_FDCWD);

// Calls visit(name, entryType) for each entry of an open folder, in the order
// the file system gives, "." and ".." left out. entryType() says what the
// entry itself is (never what a symbolic link points to): the listing's own
// type where it carries one, else an lstat; nothing when that fails. It is
// asked for only when the caller needs it. Takes ownership of folderFd.
// False when the folder cannot be read to its end.
using EntryType = std::function<std::optional<mode_t>()>;
bool walkFolder(UniqueFd folderFd, const std::function<void(std::string_view name, const EntryType &type)> &visit);

// Opens a folder for walkFolder or *at() calls. followLinks false refuses a
// symbolic link at the last component.
UniqueFd openFolder(const std::filesystem::path &path, int dirFd = AT_FDCWD, bool followLinks = true);

// A short path that names `relative` inside the folder open at dirFd,
// whatever the length or bytes of the folder's own path, or without
// `relative` the file or folder open at dirFd itself: for libraries that take
// only a name (SQLite, GStreamer). Opening it gives a file description of
// one's own, with its own offset. The descriptor must stay open while the
// name is used.
std::string pathThrough(int dirFd, std::string_view relative = {});

} // namespace jiyu::posix

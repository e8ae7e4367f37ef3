#pragma once

#include <cstdint>
#include <filesystem>

namespace jiyu::preview {

// Opens a regular file for reading by its path's raw bytes, so that names
// which are not valid UTF-8 still reach the right file. Returns the open
// descriptor (close-on-exec), or -1 for anything else (missing, a directory,
// a FIFO, larger than maxBytes).
int openRegularFile(const std::filesystem::path &path, std::int64_t maxBytes);

} // namespace jiyu::preview

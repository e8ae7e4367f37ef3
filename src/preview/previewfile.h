#pragma once

#include <QtGlobal>

#include <filesystem>
#include <memory>

class QFile;

namespace jiyu::preview {

// Opens a regular file for reading by its path's raw bytes, so that names
// which are not valid UTF-8 still reach the right file. Returns null for
// anything else (missing, a directory, a FIFO, larger than maxBytes).
std::unique_ptr<QFile> openRegularFile(const std::filesystem::path &path, qint64 maxBytes);

} // namespace jiyu::preview

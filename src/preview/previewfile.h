#pragma once

#include <cstdint>

namespace jiyu::preview {

// Whether the verified movie behind descriptor fd may be handed to the
// pipeline: a regular file (opening anything else through
// posix::pathThrough(fd), a FIFO above all, could block the thread that
// starts the pipeline), no larger than maxBytes, and still the length it had
// when verified (a file cut or grown in place since then is not the movie
// that was checked).
bool isPlayableMovie(int fd, std::uint64_t verifiedSize, std::int64_t maxBytes);

} // namespace jiyu::preview

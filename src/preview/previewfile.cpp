/*
 * Checks by fstat that the open movie is still a regular file, within maxBytes, of its verified
 * length.
 */
#include "previewfile.h"

#include <sys/stat.h>

namespace jiyu::preview {

bool isPlayableMovie(int fd, std::uint64_t verifiedSize, std::int64_t maxBytes)
{
    struct stat st {};
    return fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 && st.st_size <= maxBytes
        && std::uint64_t(st.st_size) == verifiedSize;
}

} // namespace jiyu::preview

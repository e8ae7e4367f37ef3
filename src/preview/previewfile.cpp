#include "previewfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace jiyu::preview {

int openRegularFile(const std::filesystem::path &path, std::int64_t maxBytes)
{
    // O_NONBLOCK keeps a FIFO planted under the name from blocking the GUI
    // thread in open(); it is cleared again once we know the file is regular.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > maxBytes) {
        ::close(fd);
        return -1;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags == -1 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace jiyu::preview

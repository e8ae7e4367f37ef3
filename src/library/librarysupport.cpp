#include "librarysupport.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace jiyu::library {

QString errnoName(int code)
{
    if (code < 0)
        return QStringLiteral("no errno");
    const char *name = ::strerrorname_np(code);
    return name ? QString::fromLatin1(name) : QString::number(code);
}

platform::PhotoLibraryError failure(int code, const QString &what)
{
    return platform::PhotoLibraryError{code, QStringLiteral("%1 (%2)").arg(what, errnoName(code))};
}

void UniqueFd::reset(int fd)
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = fd;
}

int UniqueFd::closeChecked()
{
    if (fd_ < 0)
        return 0;
    const int result = ::close(std::exchange(fd_, -1));
    return result == 0 || errno == EINTR ? 0 : errno;
}

} // namespace jiyu::library

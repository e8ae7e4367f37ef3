// Preloaded into jiyu by the end-to-end test: the one file named by
// JIYU_E2E_SLOW_PATH behaves as if it sat on a disk that takes a minute to
// answer an open. Every other path opens as usual.
//
// Verification of a real pair takes milliseconds; held like this it is still
// under way when the test closes the window, whatever the machine's speed.
// The held thread only sleeps, so ending the process ends it too. Before it
// sleeps it creates JIYU_E2E_SLOW_MARK, so the test knows the app got there.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

constexpr time_t holdSeconds = 60;

void holdIfSlow(const char *path)
{
    const char *slow = std::getenv("JIYU_E2E_SLOW_PATH");
    if (!slow || !path || std::strcmp(path, slow) != 0)
        return;
    const int saved = errno;
    if (const char *mark = std::getenv("JIYU_E2E_SLOW_MARK")) {
        // The raw call: the interposed open must not be entered again here.
        const long fd = ::syscall(SYS_openat, AT_FDCWD, mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0)
            ::close(static_cast<int>(fd));
    }
    timespec left{holdSeconds, 0};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    errno = saved;
}

mode_t modeArgument(int flags, va_list args)
{
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(args, unsigned int)) : 0;
}

template <typename Function>
Function next(const char *name)
{
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

using OpenFunction = int (*)(const char *, int, ...);
using OpenAtFunction = int (*)(int, const char *, int, ...);

int forwardOpen(const char *name, const char *path, int flags, mode_t mode)
{
    holdIfSlow(path);
    const auto real = next<OpenFunction>(name);
    if (!real) {
        errno = ENOSYS;
        return -1;
    }
    return real(path, flags, mode);
}

int forwardOpenAt(const char *name, int dir, const char *path, int flags, mode_t mode)
{
    holdIfSlow(path);
    const auto real = next<OpenAtFunction>(name);
    if (!real) {
        errno = ENOSYS;
        return -1;
    }
    return real(dir, path, flags, mode);
}

} // namespace

// Defined under the C library's names; the C++ names keep clear of the
// declarations in <fcntl.h>.
extern "C" int slowdiskOpen(const char *path, int flags, ...) __asm__("open");
extern "C" int slowdiskOpen64(const char *path, int flags, ...) __asm__("open64");
extern "C" int slowdiskOpenAt(int dir, const char *path, int flags, ...) __asm__("openat");
extern "C" int slowdiskOpenAt64(int dir, const char *path, int flags, ...) __asm__("openat64");

extern "C" int slowdiskOpen(const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeArgument(flags, args);
    va_end(args);
    return forwardOpen("open", path, flags, mode);
}

extern "C" int slowdiskOpen64(const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeArgument(flags, args);
    va_end(args);
    return forwardOpen("open64", path, flags, mode);
}

extern "C" int slowdiskOpenAt(int dir, const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeArgument(flags, args);
    va_end(args);
    return forwardOpenAt("openat", dir, path, flags, mode);
}

extern "C" int slowdiskOpenAt64(int dir, const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeArgument(flags, args);
    va_end(args);
    return forwardOpenAt("openat64", dir, path, flags, mode);
}

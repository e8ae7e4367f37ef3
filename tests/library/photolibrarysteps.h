#pragma once

// A LibraryFileOps that numbers every step of a change, so that a test can
// fail step N with an errno value, or stop the process right before it.

#include "library/libraryfileops.h"

#include <QString>

#include <string.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace jiyu::testing {

// The errno value a failure's developer message names at its end ("what
// (ENAME)"); -1 when it names none.
inline int errnoNamedIn(const QString &message)
{
    const qsizetype open = message.lastIndexOf(QLatin1Char('('));
    if (open < 0 || !message.endsWith(QLatin1Char(')')))
        return -1;
    const QByteArray name = message.mid(open + 1, message.size() - open - 2).toLatin1();
    for (int code = 1; code < 4096; ++code) {
        if (const char *known = ::strerrorname_np(code); known && name == known)
            return code;
    }
    return -1;
}

// The copy chunk of the library under test: fixtures of a few kilobytes then
// span several chunks, so that reads and writes between chunks are steps of
// their own, without megabytes to copy and hash at every step.
inline constexpr std::size_t testChunkBytes = 4096;

// The machine-id file the library under test reads instead of the system's,
// when the test names one in JIYU_TEST_MACHINE_ID_FILE (the fixture writes
// one, so that the tests do not depend on the machine they run on; tests of
// two computers give each its own).
inline std::vector<std::filesystem::path> testMachineIdFiles(const library::LibraryFileOps &ops)
{
    if (const char *file = std::getenv("JIYU_TEST_MACHINE_ID_FILE"); file && *file)
        return {file};
    return ops.library::LibraryFileOps::machineIdFiles();
}

// The real calls, but this computer's identity as the test names it.
class TestFileOps : public library::LibraryFileOps {
public:
    std::vector<std::filesystem::path> machineIdFiles() const override { return testMachineIdFiles(*this); }
};

inline std::shared_ptr<TestFileOps> testOps()
{
    return std::make_shared<TestFileOps>();
}

class SteppedFileOps final : public library::LibraryFileOps {
public:
    // Counting starts only once armed, so that opening the library is left out.
    std::atomic<bool> armed{false};
    // Step number to fail (1-based), 0 for none; and the error it fails with.
    std::atomic<int> failAt{0};
    std::atomic<int> failError{EIO};
    // Called right before step pauseAt runs (1-based); the committed point
    // counts as the step after the last.
    std::atomic<int> pauseAt{0};
    std::function<void(int step, const std::string &name)> onPause;
    bool parallel = false;

    int steps() const { return count_; }
    std::vector<std::string> log() const
    {
        std::lock_guard lock(mutex_);
        return log_;
    }

    int openSource(const std::filesystem::path &path, int *fd) override
    {
        return step("open source", fd, [&] { return LibraryFileOps::openSource(path, fd); });
    }
    int openDirectory(int dirFd, const char *name, int *fd) override
    {
        return step("open directory", fd, [&] { return LibraryFileOps::openDirectory(dirFd, name, fd); });
    }
    int makeDirectory(int dirFd, const char *name) override
    {
        return step("make directory", nullptr, [&] { return LibraryFileOps::makeDirectory(dirFd, name); });
    }
    int createFile(int dirFd, const char *name, int *fd) override
    {
        return step("create file", fd, [&] { return LibraryFileOps::createFile(dirFd, name, fd); });
    }
    int read(int fd, void *buffer, std::size_t size, std::int64_t offset, std::size_t *got) override
    {
        return step("read", nullptr, [&] { return LibraryFileOps::read(fd, buffer, size, offset, got); });
    }
    int write(int fd, const void *buffer, std::size_t size, std::size_t *written) override
    {
        return step("write", nullptr, [&] { return LibraryFileOps::write(fd, buffer, size, written); });
    }
    int setTimes(int fd, const struct timespec times[2]) override
    {
        return step("set times", nullptr, [&] { return LibraryFileOps::setTimes(fd, times); });
    }
    int syncFile(int fd) override
    {
        return step("sync file", nullptr, [&] { return LibraryFileOps::syncFile(fd); });
    }
    int syncDirectory(int fd) override
    {
        return step("sync directory", nullptr, [&] { return LibraryFileOps::syncDirectory(fd); });
    }
    int renameNoReplace(int fromDirFd, const char *from, int toDirFd, const char *to) override
    {
        return step("rename", nullptr, [&] { return LibraryFileOps::renameNoReplace(fromDirFd, from, toDirFd, to); });
    }
    int catalogueStep(library::CatalogueStep which) override
    {
        static const char *const names[] = {"catalogue begin", "catalogue insert asset", "catalogue insert resource",
                                            "catalogue commit"};
        return step(names[static_cast<int>(which)], nullptr, [] { return 0; });
    }
    void committed() override
    {
        if (!armed)
            return;
        const int n = ++count_;
        record(n, "committed");
        if (n == pauseAt && onPause)
            onPause(n, "committed");
    }
    bool copiesInParallel() const override { return parallel; }
    std::size_t copyChunkBytes() const override { return testChunkBytes; }
    std::vector<std::filesystem::path> machineIdFiles() const override { return testMachineIdFiles(*this); }

private:
    template <typename Call>
    int step(const char *name, int *fd, Call call)
    {
        if (!armed)
            return call();
        const int n = ++count_;
        record(n, name);
        if (n == pauseAt && onPause)
            onPause(n, name);
        if (n == failAt) {
            if (fd)
                *fd = -1;
            return failError;
        }
        return call();
    }

    void record(int n, const char *name)
    {
        std::lock_guard lock(mutex_);
        log_.push_back(std::to_string(n) + ' ' + name);
    }

    std::atomic<int> count_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> log_;
};

} // namespace jiyu::testing

/*
 * Reads bytes by offset from a memory buffer or an open regular file. File reads go through
 * readAt, which serves small requests from a cached window, while readFromFile obeys cancellation,
 * a stop flag and a total read budget, and feeds the sink each byte once as reads pass prefixEnd_.
 * readRest reads the remainder only to push it through the sink.
 */
#include "bytesource.h"

#include "posix/files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace jiyu::media {

bool ByteSource::readExact(std::uint64_t offset, std::size_t n, std::vector<std::uint8_t> &out)
{
    // Fails without reading when contains rejects the range; a zero-length request then succeeds
    // with out emptied.
    if (!contains(offset, n))
        return false;
    out.resize(n);
    return n == 0 || readAt(offset, out.data(), n) == n;
}

std::size_t BufferSource::readAt(std::uint64_t offset, std::uint8_t *out, std::size_t n)
{
    if (offset >= size_)
        return 0;
    // Clamped to what is left: size 10, offset 8, n 5 copies 2 bytes.
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - offset));
    if (count > 0)
        std::memcpy(out, data_ + offset, count);
    return count;
}

FileSource::FileSource(const std::filesystem::path &path, const std::atomic<bool> *cancelled, std::uint64_t readBudget)
    : cancelled_(cancelled)
    , budget_(readBudget)
{
    // Opening cannot block whatever sits at the name (a FIFO is refused),
    // and the descriptor comes back blocking for the readers it is handed to.
    posix::OpenedFile opened = posix::openRegularFile(path);
    // On failure fd_ stays invalid, so every later readAt returns 0.
    if (!opened.fd.valid() || opened.status.st_size < 0)
        return;
    size_ = static_cast<std::uint64_t>(opened.status.st_size);
    fd_ = std::move(opened.fd);
}

posix::UniqueFd FileSource::releaseDescriptor()
{
    // The cached window holds bytes read through the descriptor being handed away, so it is
    // dropped with it.
    window_.clear();
    return std::move(fd_);
}

bool FileSource::readRest()
{
    if (!fd_.valid() || !sink_)
        return false;
    // Bytes up to prefixEnd_ have already passed the sink, so reading starts there; readFromFile
    // moves prefixEnd_ forward with each block.
    if (prefixEnd_ >= size_)
        return true;
    // Not zeroed: every byte used is read first.
    const std::size_t blockSize = static_cast<std::size_t>(std::min<std::uint64_t>(1024 * 1024, size_ - prefixEnd_));
    const std::unique_ptr<std::uint8_t[]> block(new std::uint8_t[blockSize]);
    while (prefixEnd_ < size_) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(blockSize, size_ - prefixEnd_));
        // A short read from cancellation, an exhausted budget, end of file or an error leaves
        // prefixEnd_ short of the size.
        if (readFromFile(prefixEnd_, block.get(), n) != n)
            return false;
    }
    return true;
}

std::optional<FileIdentity> FileSource::identity() const
{
    struct stat st {};
    if (!fd_.valid() || ::fstat(fd_.get(), &st) != 0)
        return std::nullopt;
    FileIdentity id;
    id.device = static_cast<std::uint64_t>(st.st_dev);
    id.inode = static_cast<std::uint64_t>(st.st_ino);
    id.size = static_cast<std::uint64_t>(st.st_size);
    // Whole nanoseconds: tv_sec 2 and tv_nsec 5 give 2000000005.
    id.modifiedNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    id.changedNs = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
    return id;
}

std::size_t FileSource::readFromFile(std::uint64_t offset, std::uint8_t *out, std::size_t n)
{
    std::size_t done = 0;
    while (done < n) {
        if ((cancelled_ && cancelled_->load(std::memory_order_relaxed)) || stopped_.load(std::memory_order_relaxed))
            break;
        if (bytesRead_ >= budget_)
            break;
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n - done, budget_ - bytesRead_));
        const ssize_t got = ::pread(fd_.get(), out + done, want, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        const std::uint64_t at = offset + done;
        const auto count = static_cast<std::uint64_t>(got);
        // Only bytes reaching past prefixEnd_ go to the sink, so each is fed once and in order:
        // with prefixEnd_ 100, a 50-byte read at 80 hands over 30 bytes and moves prefixEnd_ to
        // 130; a read starting beyond it feeds nothing.
        if (sink_ && at <= prefixEnd_ && at + count > prefixEnd_) {
            const std::uint64_t seen = prefixEnd_ - at;
            sink_->take(out + done + seen, static_cast<std::size_t>(count - seen));
            prefixEnd_ = at + count;
        }
        done += static_cast<std::size_t>(got);
        bytesRead_ += count;
    }
    return done;
}

std::size_t FileSource::readAt(std::uint64_t offset, std::uint8_t *out, std::size_t n)
{
    if (!fd_.valid() || offset >= size_ || n == 0)
        return 0;
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - offset));

    const bool inWindow = offset >= windowOffset_ && offset + n <= windowOffset_ + window_.size();
    if (!inWindow) {
        // A request over half the window's capacity bypasses it, leaving the window as it was.
        if (n > windowCapacity / 2)
            return readFromFile(offset, out, n);
        // Otherwise the window is refilled from offset as far as capacity and the file's end
        // allow; a short refill returns only what arrived.
        window_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(windowCapacity, size_ - offset)));
        const std::size_t got = readFromFile(offset, window_.data(), window_.size());
        window_.resize(got);
        windowOffset_ = offset;
        if (got < n) {
            std::memcpy(out, window_.data(), got);
            return got;
        }
    }
    std::memcpy(out, window_.data() + (offset - windowOffset_), n);
    return n;
}

} // namespace jiyu::media

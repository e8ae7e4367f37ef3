#pragma once

// Bounded random access to the bytes of one file or buffer. The metadata
// parsers only ever see this interface, so the same code runs on a real file
// (where every byte read is counted and capped) and on a fuzzer's buffer.
// Free of Qt on purpose: the fuzz build compiles these sources alone.

#include "posix/uniquefd.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace jiyu::media {

class ByteSource {
public:
    ByteSource() = default;
    virtual ~ByteSource() = default;
    ByteSource(const ByteSource &) = delete;
    ByteSource &operator=(const ByteSource &) = delete;

    virtual std::uint64_t size() const = 0;

    // Copies up to n bytes from offset into out and returns how many it copied:
    // fewer than n only at the end of the data, on a read error, after
    // cancellation or once the read budget is spent.
    virtual std::size_t readAt(std::uint64_t offset, std::uint8_t *out, std::size_t n) = 0;

    // True when exactly n bytes at offset were copied into out.
    bool readExact(std::uint64_t offset, std::size_t n, std::vector<std::uint8_t> &out);

    // Whether [offset, offset + length) lies inside the data, without overflow.
    bool contains(std::uint64_t offset, std::uint64_t length) const
    {
        const std::uint64_t total = size();
        return offset <= total && length <= total - offset;
    }
};

class BufferSource final : public ByteSource {
public:
    BufferSource(const std::uint8_t *data, std::size_t size) : data_(data), size_(size) {}

    std::uint64_t size() const override { return size_; }
    std::size_t readAt(std::uint64_t offset, std::uint8_t *out, std::size_t n) override;

private:
    const std::uint8_t *data_;
    std::size_t size_;
};

// Which file, in which state: a file edited or replaced since has another.
struct FileIdentity final {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modifiedNs = 0;
    std::int64_t changedNs = 0; // ctime: also moves on a rename, chmod or link

    bool operator==(const FileIdentity &) const = default;
};

// Takes the bytes of a file in order, each exactly once (a digest).
class PrefixSink {
public:
    PrefixSink() = default;
    virtual ~PrefixSink() = default;
    PrefixSink(const PrefixSink &) = delete;
    PrefixSink &operator=(const PrefixSink &) = delete;

    virtual void take(const std::uint8_t *data, std::size_t size) = 0;
};

// A regular file opened read-only. Small reads go through one cached window,
// since the parsers mostly read box and segment headers a few bytes at a time.
//
// With a prefix sink, the file is read whole exactly once for it: every read
// that reaches past the contiguous prefix handed over so far hands the new
// bytes on, as they were read, and readRest() reads what no parser or decoder
// wanted, in large blocks. No byte is read a second time for the sink.
class FileSource final : public ByteSource {
public:
    // Refuses anything but a regular file (FIFOs, devices, directories).
    // Symlinks given explicitly are followed.
    FileSource(const std::filesystem::path &path, const std::atomic<bool> *cancelled, std::uint64_t readBudget);
    ~FileSource() override = default;

    bool isOpen() const { return fd_.valid(); }
    // Of the open file, as it is now; nothing when it is not open.
    std::optional<FileIdentity> identity() const;
    std::uint64_t size() const override { return size_; }
    std::size_t readAt(std::uint64_t offset, std::uint8_t *out, std::size_t n) override;

    // Bytes taken from the file so far (the window's fills included).
    std::uint64_t bytesRead() const { return bytesRead_; }
    // Allows n more bytes to be read.
    void extendBudget(std::uint64_t n) { budget_ += n; }
    // Makes every later read come up short, as a cancel does; safe from any
    // thread while another reads.
    void stop() { stopped_.store(true, std::memory_order_relaxed); }

    // From now on hands every byte from offset 0 to the end (as the file's
    // size was at opening) to `sink`, in order, as reads first reach it.
    void followPrefix(PrefixSink *sink)
    {
        sink_ = sink;
        prefixEnd_ = 0;
    }
    // How far the bytes handed to the sink reach.
    std::uint64_t prefixEnd() const { return prefixEnd_; }
    // Reads from the prefix's end to the end of the file in large blocks,
    // through the budget and polling cancellation; true when the sink then
    // has the whole file.
    bool readRest();

    // Hands the descriptor over (O_RDONLY | O_CLOEXEC, blocking); the source
    // is closed afterwards. An invalid one when it was not open.
    posix::UniqueFd releaseDescriptor();

private:
    std::size_t readFromFile(std::uint64_t offset, std::uint8_t *out, std::size_t n);

    posix::UniqueFd fd_;
    std::uint64_t size_ = 0;
    const std::atomic<bool> *cancelled_;
    std::uint64_t budget_;
    std::uint64_t bytesRead_ = 0;
    std::atomic<bool> stopped_{false};
    PrefixSink *sink_ = nullptr;
    std::uint64_t prefixEnd_ = 0;

    static constexpr std::size_t windowCapacity = 8 * 1024;
    std::vector<std::uint8_t> window_;
    std::uint64_t windowOffset_ = 0;
};

} // namespace jiyu::media

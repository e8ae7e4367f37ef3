#pragma once

#include "posix/sha256.h"
#include "posix/threads.h"

#include <QByteArray>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace jiyu::library {

// SHA-256 of a stream of chunks, computed a chunk behind the copy that
// reads and writes them. The copy takes a buffer, fills it, hands it over,
// and takes the next one; a buffer comes back once its bytes are hashed, so
// what is hashed is exactly what was written from it.
//
// It costs what the stream needs: a stream that fits one chunk gets one
// buffer, no larger than the stream, and is hashed on the caller's thread
// when it finishes. Only when a second chunk is taken does the hashing move
// to a thread of its own, with a second buffer, so that one chunk is hashed
// while the next is read and written.
//
// Used by one copying thread at a time. Without a thread or a second buffer
// to be had, chunks are hashed as they are handed over.
class Sha256Pipe final {
public:
    // What the copies use unless LibraryFileOps::copyChunkBytes says
    // otherwise: large enough that a read and a write per chunk cost little.
    static constexpr std::size_t defaultChunkBytes = std::size_t(1) << 20;

    // totalBytes, when known (not negative), is the length of the stream:
    // a stream shorter than a chunk gets a buffer of its own length.
    explicit Sha256Pipe(std::size_t chunkBytes = defaultChunkBytes, std::int64_t totalBytes = -1);
    ~Sha256Pipe();
    Sha256Pipe(const Sha256Pipe &) = delete;
    Sha256Pipe &operator=(const Sha256Pipe &) = delete;

    // False when the digest or the first buffer could not be had.
    bool valid() const { return hashReady_ && !buffers_.empty(); }
    // The size of each buffer from take().
    std::size_t chunkBytes() const { return chunkBytes_; }
    // A free buffer of chunkBytes(); waits while all of them are being hashed.
    char *take();
    // Hashes the first size bytes of a buffer from take().
    void hand(char *buffer, std::size_t size);
    // The 32-byte digest of everything handed over; empty on failure.
    QByteArray finish();

    // The 32-byte digest of bytes already in memory; empty on failure.
    static QByteArray digest(const char *data, std::size_t size);

private:
    using Chunk = std::pair<char *, std::size_t>;

    void run();
    bool update(const char *data, std::size_t size);
    // Called with mutex_ held, while no thread runs.
    void startThread();

    const std::size_t chunkBytes_;
    posix::Sha256 hash_;
    bool hashReady_ = false;
    std::vector<std::unique_ptr<char[]>> buffers_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<char *> free_;
    std::deque<Chunk> full_;
    // The first chunk, handed over while no thread runs: hashed by finish()
    // if it stays the only one, by the thread once a second is taken.
    Chunk held_{nullptr, 0};
    bool threadTried_ = false;
    bool closing_ = false;
    bool failed_ = false;
    posix::Thread thread_;
};

} // namespace jiyu::library

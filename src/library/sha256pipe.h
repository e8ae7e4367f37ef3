#pragma once

#include <QByteArray>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

struct evp_md_ctx_st;

namespace jiyu::library {

// SHA-256 of a stream of chunks, computed on a thread of its own, so that a
// copy hashes one chunk while it reads and writes the next. The copy takes a
// buffer, fills it, hands it over, and takes the next one; a buffer comes
// back once its bytes are hashed, so what is hashed is exactly what was
// written from it.
//
// Used by one copying thread at a time. Without a thread to be had, chunks
// are hashed as they are handed over.
class Sha256Pipe final {
public:
    // What the copies use unless LibraryFileOps::copyChunkBytes says
    // otherwise: large enough that a read and a write per chunk cost little.
    static constexpr std::size_t defaultChunkBytes = std::size_t(1) << 20;

    explicit Sha256Pipe(std::size_t chunkBytes = defaultChunkBytes);
    ~Sha256Pipe();
    Sha256Pipe(const Sha256Pipe &) = delete;
    Sha256Pipe &operator=(const Sha256Pipe &) = delete;

    bool valid() const { return context_ != nullptr; }
    std::size_t chunkBytes() const { return chunkBytes_; }
    // A free buffer of chunkBytes(); waits while all of them are being hashed.
    char *take();
    // Hashes the first size bytes of a buffer from take().
    void hand(char *buffer, std::size_t size);
    // The 32-byte digest of everything handed over; empty on failure.
    QByteArray finish();

    // The 32-byte digest of bytes already in memory, with the same OpenSSL
    // SHA-256; empty on failure.
    static QByteArray digest(const char *data, std::size_t size);

private:
    void run();
    bool update(const char *data, std::size_t size);

    const std::size_t chunkBytes_;
    evp_md_ctx_st *context_ = nullptr;
    std::vector<std::unique_ptr<char[]>> buffers_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<char *> free_;
    std::deque<std::pair<char *, std::size_t>> full_;
    bool closing_ = false;
    bool failed_ = false;
    std::thread thread_;
};

} // namespace jiyu::library

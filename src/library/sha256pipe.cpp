/*
 * Hashes a stream of chunks with SHA-256 while the copier fills buffers. Free buffers wait in
 * free_ and filled ones queue in full_, both under one mutex and condition variable. The first
 * chunk handed over is held. Taking a second chunk starts a hashing thread with a second buffer;
 * if that cannot be had, chunks are hashed on the caller's thread. finish() waits until every
 * buffer is back in free_, then returns the digest, or nothing if any update failed.
 */
#include "sha256pipe.h"

#include <algorithm>
#include <new>

namespace jiyu::library {

namespace {

std::size_t bufferBytes(std::size_t chunkBytes, std::int64_t totalBytes)
{
    // A chunkBytes of zero falls back to the default. A known total shorter than a chunk sets the
    // size, at least one byte: a 300-byte total gives 300, a zero total gives 1, and -1 keeps the
    // chunk size.
    const std::size_t chunk = chunkBytes > 0 ? chunkBytes : Sha256Pipe::defaultChunkBytes;
    if (totalBytes >= 0 && std::uint64_t(totalBytes) < chunk)
        return std::max<std::size_t>(std::size_t(totalBytes), 1);
    return chunk;
}

QByteArray bytesOf(const std::optional<posix::Sha256Digest> &digest)
{
    if (!digest)
        return {};
    return QByteArray(reinterpret_cast<const char *>(digest->data()), qsizetype(digest->size()));
}

} // namespace

Sha256Pipe::Sha256Pipe(std::size_t chunkBytes, std::int64_t totalBytes)
    : chunkBytes_(bufferBytes(chunkBytes, totalBytes))
{
    // Nothing handed over yet: this only asks whether the hash was set up.
    hashReady_ = hash_.update(nullptr, 0);
    if (!hashReady_)
        return;
    // If this allocation fails, buffers_ stays empty and valid() reports false.
    if (char *buffer = new (std::nothrow) char[chunkBytes_]) {
        buffers_.emplace_back(buffer);
        free_.push_back(buffer);
    }
}

Sha256Pipe::~Sha256Pipe()
{
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
        changed_.notify_all();
    }
    thread_.join();
}

bool Sha256Pipe::update(const char *data, std::size_t size)
{
    return hash_.update(data, size);
}

void Sha256Pipe::startThread()
{
    threadTried_ = true;
    // Until the thread runs, the second buffer stays owned here, so a failed start frees it and
    // hashing stays inline. threadTried_, set first, means the start is tried only once.
    char *second = new (std::nothrow) char[chunkBytes_];
    if (!second)
        return;
    std::unique_ptr<char[]> owned(second);
    // Without a thread the chunks are hashed as they are handed over.
    thread_ = posix::Thread::start([this] { run(); });
    if (!thread_.running())
        return;
    buffers_.push_back(std::move(owned));
    free_.push_back(second);
}

char *Sha256Pipe::take()
{
    std::unique_lock lock(mutex_);
    if (held_.first) {
        // A second chunk follows the first.
        const Chunk first = std::exchange(held_, Chunk{nullptr, 0});
        if (!threadTried_)
            startThread();
        if (thread_.running()) {
            full_.push_back(first);
            changed_.notify_all();
        } else {
            failed_ = failed_ || !update(first.first, first.second);
            free_.push_back(first.first);
        }
    }
    // With every buffer queued, this waits for run() to hash one and return it.
    changed_.wait(lock, [this] { return !free_.empty(); });
    char *buffer = free_.back();
    free_.pop_back();
    return buffer;
}

void Sha256Pipe::hand(char *buffer, std::size_t size)
{
    std::lock_guard lock(mutex_);
    if (thread_.running()) {
        full_.emplace_back(buffer, size);
        changed_.notify_all();
    } else if (!threadTried_) {
        held_ = {buffer, size};
    } else {
        failed_ = failed_ || !update(buffer, size);
        free_.push_back(buffer);
    }
}

void Sha256Pipe::run()
{
    for (;;) {
        Chunk chunk;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [this] { return closing_ || !full_.empty(); });
            // This returns only when closing and nothing is queued, so the destructor's join waits
            // for queued chunks.
            if (full_.empty())
                return;
            chunk = full_.front();
            full_.pop_front();
        }
        const bool ok = update(chunk.first, chunk.second);
        std::lock_guard lock(mutex_);
        failed_ = failed_ || !ok;
        free_.push_back(chunk.first);
        changed_.notify_all();
    }
}

QByteArray Sha256Pipe::finish()
{
    if (!valid())
        return {};
    {
        std::unique_lock lock(mutex_);
        if (held_.first) {
            // The only chunk: hashed here, with no thread.
            failed_ = failed_ || !update(held_.first, held_.second);
            free_.push_back(std::exchange(held_, Chunk{nullptr, 0}).first);
        }
        // Everything handed over is hashed once every buffer is back.
        changed_.wait(lock, [this] { return free_.size() == buffers_.size(); });
        // failed_ only ever turns true, so one failed chunk empties the result.
        if (failed_)
            return {};
    }
    return bytesOf(hash_.finish());
}

QByteArray Sha256Pipe::digest(const char *data, std::size_t size)
{
    return bytesOf(posix::Sha256::of(data, size));
}

} // namespace jiyu::library

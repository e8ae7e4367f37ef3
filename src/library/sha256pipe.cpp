#include "sha256pipe.h"

#include <openssl/evp.h>

#include <algorithm>
#include <new>
#include <system_error>

namespace jiyu::library {

namespace {

std::size_t bufferBytes(std::size_t chunkBytes, std::int64_t totalBytes)
{
    const std::size_t chunk = chunkBytes > 0 ? chunkBytes : Sha256Pipe::defaultChunkBytes;
    if (totalBytes >= 0 && std::uint64_t(totalBytes) < chunk)
        return std::max<std::size_t>(std::size_t(totalBytes), 1);
    return chunk;
}

} // namespace

Sha256Pipe::Sha256Pipe(std::size_t chunkBytes, std::int64_t totalBytes)
    : chunkBytes_(bufferBytes(chunkBytes, totalBytes))
{
    // OpenSSL's SHA-256 uses the CPU's SHA extensions; Qt's own is several
    // times slower, which shows on large movies.
    context_ = EVP_MD_CTX_new();
    if (context_ && EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(context_);
        context_ = nullptr;
    }
    if (!context_)
        return;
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
    if (thread_.joinable())
        thread_.join();
    if (context_)
        EVP_MD_CTX_free(context_);
}

bool Sha256Pipe::update(const char *data, std::size_t size)
{
    return EVP_DigestUpdate(context_, data, size) == 1;
}

void Sha256Pipe::startThread()
{
    threadTried_ = true;
    char *second = new (std::nothrow) char[chunkBytes_];
    if (!second)
        return;
    std::unique_ptr<char[]> owned(second);
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error &) {
        return;
    }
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
        if (thread_.joinable()) {
            full_.push_back(first);
            changed_.notify_all();
        } else {
            failed_ = failed_ || !update(first.first, first.second);
            free_.push_back(first.first);
        }
    }
    changed_.wait(lock, [this] { return !free_.empty(); });
    char *buffer = free_.back();
    free_.pop_back();
    return buffer;
}

void Sha256Pipe::hand(char *buffer, std::size_t size)
{
    std::lock_guard lock(mutex_);
    if (thread_.joinable()) {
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
        if (failed_)
            return {};
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_, digest, &length) != 1 || length != 32)
        return {};
    return QByteArray(reinterpret_cast<const char *>(digest), int(length));
}

QByteArray Sha256Pipe::digest(const char *data, std::size_t size)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data, size, digest, &length, EVP_sha256(), nullptr) != 1 || length != 32)
        return {};
    return QByteArray(reinterpret_cast<const char *>(digest), int(length));
}

} // namespace jiyu::library

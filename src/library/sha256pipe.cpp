#include "sha256pipe.h"

#include <openssl/evp.h>

#include <system_error>

namespace jiyu::library {

namespace {

// Enough for the hashing to run a chunk or two behind the copy.
constexpr int bufferCount = 4;

} // namespace

Sha256Pipe::Sha256Pipe(std::size_t chunkBytes)
    : chunkBytes_(chunkBytes > 0 ? chunkBytes : defaultChunkBytes)
{
    // OpenSSL's SHA-256 uses the CPU's SHA extensions; Qt's own is several
    // times slower, which shows on large movies.
    context_ = EVP_MD_CTX_new();
    if (context_ && EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(context_);
        context_ = nullptr;
    }
    for (int i = 0; i < bufferCount; ++i) {
        buffers_.push_back(std::unique_ptr<char[]>(new char[chunkBytes_]));
        free_.push_back(buffers_.back().get());
    }
    if (!context_)
        return;
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error &) {
        // Hashed in hand() instead.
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

char *Sha256Pipe::take()
{
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !free_.empty(); });
    char *buffer = free_.back();
    free_.pop_back();
    return buffer;
}

void Sha256Pipe::hand(char *buffer, std::size_t size)
{
    if (!thread_.joinable()) {
        const bool ok = update(buffer, size);
        std::lock_guard lock(mutex_);
        failed_ = failed_ || !ok;
        free_.push_back(buffer);
        return;
    }
    std::lock_guard lock(mutex_);
    full_.emplace_back(buffer, size);
    changed_.notify_all();
}

void Sha256Pipe::run()
{
    for (;;) {
        std::pair<char *, std::size_t> chunk;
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
    if (!context_)
        return {};
    {
        // Everything handed over is hashed once every buffer is back.
        std::unique_lock lock(mutex_);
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

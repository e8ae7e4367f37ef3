#include "sha256pipe.h"

#include <openssl/evp.h>
#include <openssl/opensslv.h>

#include <QLoggingCategory>

#include <dlfcn.h>

#include <string>
#include <system_error>
#include <type_traits>

namespace jiyu::library {

Q_LOGGING_CATEGORY(lcSha256Pipe, "jiyu.library.sha256pipe", QtInfoMsg)

namespace {

// Enough for the hashing to run a chunk or two behind the copy.
constexpr int bufferCount = 4;

// OpenSSL's libcrypto is loaded by the first hashing, on the library's
// worker, rather than linked: linked, its relocation came before the window's
// first frame, for a save that may never happen. The soname is that of the
// major version whose ABI the headers describe (Debian package libssl3,
// installed by scripts/deps.sh); when it is missing, that is said once, as an
// installation fault, and nothing can be saved.
class Crypto final {
public:
    static const Crypto &instance()
    {
        static const Crypto library;
        return library;
    }

    bool loaded() const { return loaded_; }

    decltype(&EVP_MD_CTX_new) newContext = nullptr;
    decltype(&EVP_MD_CTX_free) freeContext = nullptr;
    decltype(&EVP_sha256) sha256 = nullptr;
    decltype(&EVP_DigestInit_ex) init = nullptr;
    decltype(&EVP_DigestUpdate) update = nullptr;
    decltype(&EVP_DigestFinal_ex) finalize = nullptr;

private:
    Crypto()
    {
        const std::string soname = "libcrypto.so." + std::to_string(OPENSSL_VERSION_MAJOR);
        // Never unloaded: a pipe may hash while the process ends.
        void *const crypto = ::dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!crypto) {
            qCWarning(lcSha256Pipe).noquote() << "cannot load" << QString::fromStdString(soname)
                                              << "(OpenSSL's libcrypto, Debian package libssl"
                                                 + QString::number(OPENSSL_VERSION_MAJOR)
                                                 + "): nothing can be saved until it is installed";
            return;
        }
        const auto from = [crypto](auto &fn, const char *name) {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(crypto, name));
            return fn != nullptr;
        };
        loaded_ = from(newContext, "EVP_MD_CTX_new") && from(freeContext, "EVP_MD_CTX_free")
            && from(sha256, "EVP_sha256") && from(init, "EVP_DigestInit_ex") && from(update, "EVP_DigestUpdate")
            && from(finalize, "EVP_DigestFinal_ex");
        if (!loaded_)
            qCWarning(lcSha256Pipe).noquote() << QString::fromStdString(soname) << "lacks a function:"
                                              << QString::fromLocal8Bit(::dlerror());
    }
    ~Crypto() = default;
    Crypto(const Crypto &) = delete;
    Crypto &operator=(const Crypto &) = delete;

    bool loaded_ = false;
};

const Crypto &crypto()
{
    return Crypto::instance();
}

} // namespace

void Sha256Pipe::prepare()
{
    if (!crypto().loaded())
        return;
    // The first digest set up also initialises OpenSSL (its configuration,
    // its default provider).
    if (EVP_MD_CTX *context = crypto().newContext()) {
        crypto().init(context, crypto().sha256(), nullptr);
        crypto().freeContext(context);
    }
}

Sha256Pipe::Sha256Pipe()
{
    // OpenSSL's SHA-256 uses the CPU's SHA extensions; Qt's own is several
    // times slower, which shows on large movies.
    context_ = crypto().loaded() ? crypto().newContext() : nullptr;
    if (context_ && crypto().init(context_, crypto().sha256(), nullptr) != 1) {
        crypto().freeContext(context_);
        context_ = nullptr;
    }
    for (int i = 0; i < bufferCount; ++i) {
        buffers_.push_back(std::unique_ptr<char[]>(new char[chunkBytes]));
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
        crypto().freeContext(context_);
}

bool Sha256Pipe::update(const char *data, std::size_t size)
{
    return crypto().update(context_, data, size) == 1;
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
    if (crypto().finalize(context_, digest, &length) != 1 || length != 32)
        return {};
    return QByteArray(reinterpret_cast<const char *>(digest), int(length));
}

} // namespace jiyu::library

#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

struct evp_md_ctx_st;

namespace jiyu::posix {

using Sha256Digest = std::array<std::uint8_t, 32>;

// SHA-256 through OpenSSL's libcrypto, which uses the CPU's SHA extensions
// where there are any (several times faster than Qt's own on large movies).
// Bytes are handed over in order, in as many pieces as suit the caller; the
// digest is taken once.
class Sha256 final {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256 &) = delete;
    Sha256 &operator=(const Sha256 &) = delete;

    // False once anything has failed (libcrypto gave no context or refused
    // the bytes) or the digest has been taken; the bytes are then dropped.
    bool update(const void *data, std::size_t size);

    // The digest of every byte handed over; nothing after a failure, and
    // nothing when asked a second time.
    std::optional<Sha256Digest> finish();

    // The digest of bytes already in memory.
    static std::optional<Sha256Digest> of(const void *data, std::size_t size);

private:
    evp_md_ctx_st *context_ = nullptr;
    bool ok_ = false;
};

} // namespace jiyu::posix

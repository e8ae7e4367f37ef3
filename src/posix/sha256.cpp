/*
 * Wraps a libcrypto digest context whose ok_ flag turns false on the first failure and after
 * finish(), so later updates and finishes do nothing.
 */
#include "sha256.h"

#include <openssl/evp.h>

namespace jiyu::posix {

Sha256::Sha256() : context_(EVP_MD_CTX_new())
{
    ok_ = context_ && EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) == 1;
}

Sha256::~Sha256()
{
    EVP_MD_CTX_free(context_);
}

bool Sha256::update(const void *data, std::size_t size)
{
    ok_ = ok_ && EVP_DigestUpdate(context_, data, size) == 1;
    return ok_;
}

std::optional<Sha256Digest> Sha256::finish()
{
    Sha256Digest digest{};
    unsigned int length = 0;
    // The length check rejects a digest that does not fill all 32 bytes.
    const bool done = ok_ && EVP_DigestFinal_ex(context_, digest.data(), &length) == 1 && length == digest.size();
    ok_ = false;
    if (!done)
        return std::nullopt;
    return digest;
}

std::optional<Sha256Digest> Sha256::of(const void *data, std::size_t size)
{
    Sha256 sha;
    sha.update(data, size);
    return sha.finish();
}

} // namespace jiyu::posix

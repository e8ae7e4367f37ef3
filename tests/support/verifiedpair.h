#pragma once

// A Live Photo answer that carries its two files as a check that accepts any
// pair would have read them: each opened once (read-only, without blocking
// on a FIFO), with the size and SHA-256 of every byte read through that
// descriptor. Header-only, for the test process and its child alike.

#include "platform/livephoto.h"
#include "posix/files.h"
#include "posix/sha256.h"

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>

namespace jiyu::testing {

// Null for anything but a regular file that reads to its end.
inline platform::VerifiedFilePtr verifiedFile(const std::filesystem::path &path)
{
    posix::OpenedFile opened = posix::openRegularFile(path);
    if (!opened.fd.valid())
        return nullptr;
    posix::Sha256 sha;
    std::uint64_t size = 0;
    char buffer[1 << 16];
    for (;;) {
        const ssize_t got = ::pread(opened.fd.get(), buffer, sizeof buffer, off_t(size));
        if (got < 0)
            return nullptr;
        if (got == 0)
            break;
        sha.update(buffer, std::size_t(got));
        size += std::uint64_t(got);
    }
    const std::optional<platform::Sha256Digest> digest = sha.finish();
    if (!digest)
        return nullptr;
    return std::make_shared<const platform::VerifiedFile>(path, std::move(opened.fd), size, *digest);
}

inline platform::LivePhotoPtr verifiedPair(const std::filesystem::path &photo, const std::filesystem::path &movie,
                                           const QString &contentIdentifier)
{
    auto live = std::make_shared<platform::LivePhoto>();
    live->photo = photo;
    live->movie = movie;
    live->contentIdentifier = contentIdentifier;
    live->photoFile = verifiedFile(photo);
    live->movieFile = verifiedFile(movie);
    if (!live->photoFile || !live->movieFile)
        return nullptr;
    return live;
}

} // namespace jiyu::testing

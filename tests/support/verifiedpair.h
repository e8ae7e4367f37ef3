#pragma once

// A Live Photo answer that carries its two files as a check that accepts any
// pair would have read them: each opened once (read-only, without blocking
// on a FIFO), with the size and SHA-256 of every byte read through that
// descriptor. Header-only, for the test process and its child alike.

#include "platform/livephoto.h"

#include <QCryptographicHash>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>

namespace jiyu::testing {

// Null for anything but a regular file that reads to its end.
inline platform::VerifiedFilePtr verifiedFile(const std::filesystem::path &path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return nullptr;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    QCryptographicHash hash(QCryptographicHash::Sha256);
    std::uint64_t size = 0;
    char buffer[1 << 16];
    for (;;) {
        const ssize_t got = ::pread(fd, buffer, sizeof buffer, off_t(size));
        if (got < 0) {
            ::close(fd);
            return nullptr;
        }
        if (got == 0)
            break;
        hash.addData(QByteArrayView(buffer, got));
        size += std::uint64_t(got);
    }
    platform::Sha256Digest digest {};
    const QByteArray result = hash.result();
    std::memcpy(digest.data(), result.constData(), digest.size());
    return std::make_shared<const platform::VerifiedFile>(path, posix::UniqueFd(fd), size, digest);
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

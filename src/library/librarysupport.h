#pragma once

// What every part of the library shares: the outcome of a step, and a file
// descriptor that closes itself.

#include "platform/photolibrary.h"

#include <QString>

#include <optional>
#include <utility>

namespace jiyu::library {

// Nothing, or why a step failed.
using Outcome = std::optional<platform::PhotoLibraryError>;

// "what (ENAME)": the errno value's name, for developers.
QString errnoName(int code);
platform::PhotoLibraryError failure(int code, const QString &what);

class UniqueFd final {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept
    {
        if (this != &other)
            reset(std::exchange(other.fd_, -1));
        return *this;
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void reset(int fd = -1);
    // Closes and reports what close says: for a file just written, a late
    // write-back error can surface only here.
    int closeChecked();

private:
    int fd_ = -1;
};

} // namespace jiyu::library

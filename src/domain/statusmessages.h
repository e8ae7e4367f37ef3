#pragma once

#include <QString>

#include <array>

namespace jiyu::domain {

// The texts the status label can show. Each outcome shows one whole text;
// nothing is assembled from parts and no platform error detail is added.
enum class StatusMessage {
    introHint,
    folderUnreadable,
    pairNotUnique,
    verifying,
    verifyFailed,
    verified,
    requestingAccess,
    accessDenied,
    saved,
    saveFailed,
};

inline constexpr std::array allStatusMessages{
    StatusMessage::introHint,        StatusMessage::folderUnreadable, StatusMessage::pairNotUnique,
    StatusMessage::verifying,        StatusMessage::verifyFailed,     StatusMessage::verified,
    StatusMessage::requestingAccess, StatusMessage::accessDenied,     StatusMessage::saved,
    StatusMessage::saveFailed,
};

QString statusText(StatusMessage id);

} // namespace jiyu::domain

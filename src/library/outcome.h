#pragma once

#include "changes.h"

#include <QString>

#include <optional>

namespace jiyu::library {

// Nothing, or why a step of a change failed.
using Outcome = std::optional<PhotoLibraryError>;

// "what (ENAME)": the errno value's name, for developers.
QString errnoName(int code);
PhotoLibraryError failure(int code, const QString &what);

} // namespace jiyu::library

#pragma once


#include <QString>

#include <optional>

namespace jiyu::library {

// Why a step of a change failed.
struct LibraryError final {
    int code = 0;    // an errno value, or -1 when none applies
    QString message; // for developers; never shown to the user
};

// Nothing, or why a step of a change failed.
using Outcome = std::optional<LibraryError>;

// "what (ENAME)": the errno value's name, for developers.
QString errnoName(int code);
LibraryError failure(int code, const QString &what);

} // namespace jiyu::library

/*
 * Turns an errno value into developer text: its symbolic name, the bare number when unnamed, or
 * "no errno" below zero.
 */
#include "outcome.h"

#include <cstring>

namespace jiyu::library {

QString errnoName(int code)
{
    if (code < 0)
        return QStringLiteral("no errno");
    // Returns null for a value it has no name for.
    const char *name = ::strerrorname_np(code);
    return name ? QString::fromLatin1(name) : QString::number(code);
}

LibraryError failure(int code, const QString &what)
{
    return LibraryError{code, QStringLiteral("%1 (%2)").arg(what, errnoName(code))};
}

} // namespace jiyu::library

#include "outcome.h"

#include <cstring>

namespace jiyu::library {

QString errnoName(int code)
{
    if (code < 0)
        return QStringLiteral("no errno");
    const char *name = ::strerrorname_np(code);
    return name ? QString::fromLatin1(name) : QString::number(code);
}

PhotoLibraryError failure(int code, const QString &what)
{
    return PhotoLibraryError{code, QStringLiteral("%1 (%2)").arg(what, errnoName(code))};
}

} // namespace jiyu::library

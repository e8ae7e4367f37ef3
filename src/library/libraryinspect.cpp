#include "libraryinspect.h"

#include "sqlitephotolibrary.h"

namespace jiyu::library {

std::vector<std::string> openAndListAssets(const std::filesystem::path &library, QString *error)
{
    // The full check, as the app runs it on folders it takes in.
    SqlitePhotoLibrary opened(library);
    QString why;
    std::vector<std::string> uuids = opened.openAndListAssets(&why);
    if (!why.isEmpty() && error)
        *error = why;
    return uuids;
}

} // namespace jiyu::library

#pragma once

// The library as a tool outside the app sees it: for test drivers that
// check what a library holds after it was shared between machines.

#include <QString>

#include <filesystem>
#include <string>
#include <vector>

namespace jiyu::library {

// Opens the library at library as the app does (recovery and the
// comparison with the asset folders included, blocking until done) and
// returns the identifiers (asset folder names) its catalogue on this
// machine holds after the open, sorted. On failure returns nothing and sets
// *error (when error is not null).
std::vector<std::string> openAndListAssets(const std::filesystem::path &library, QString *error);

} // namespace jiyu::library

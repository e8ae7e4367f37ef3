#pragma once

#include <QString>

#include <filesystem>
#include <string>
#include <vector>

namespace jiyu::library {

// Opens the library at `library` as the app does (recovery included) and
// returns the identifiers of the assets its catalogue holds after that open
// (the names of their folders in assets/), sorted. Blocks until done. On
// failure returns nothing and says why in *error (when given).
std::vector<std::string> openAndListAssets(const std::filesystem::path &library, QString *error);

} // namespace jiyu::library

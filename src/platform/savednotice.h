#pragma once

#include <filesystem>

namespace jiyu::platform {

// Tells the user, outside the window, where a saved Live Photo went: the
// window's own texts are fixed, and the library's folder is not something a
// person finds by chance.
//
// Threads: GUI thread only; returns at once and never waits for the desktop.
// With nothing on the desktop to tell it, it does nothing.
class SavedNotice {
public:
    SavedNotice() = default;
    virtual ~SavedNotice() = default;
    SavedNotice(const SavedNotice &) = delete;
    SavedNotice &operator=(const SavedNotice &) = delete;

    // storedPhoto: the absolute path of the photo as the library keeps it.
    virtual void announceSaved(const std::filesystem::path &storedPhoto) = 0;
};

} // namespace jiyu::platform

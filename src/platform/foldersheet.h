#pragma once

#include <QString>

#include <filesystem>
#include <functional>
#include <optional>

class QWidget;

namespace jiyu::platform {

// A folder chooser shown window-modal on a window. One object per choice.
//
// Threads: GUI thread only. chooseFolder returns at once; the completion runs
// exactly once, later, on the GUI thread, with the folder the user confirmed
// (its real bytes) or nothing when the choice was cancelled. Implementations
// drop the completion after calling it, so a completion may hold its sheet.
class FolderSheet {
public:
    using Completion = std::function<void(std::optional<std::filesystem::path> folder)>;

    FolderSheet() = default;
    virtual ~FolderSheet() = default;
    FolderSheet(const FolderSheet &) = delete;
    FolderSheet &operator=(const FolderSheet &) = delete;

    // prompt: the accept button's title.
    virtual void chooseFolder(QWidget *window, const QString &prompt, Completion completion) = 0;
};

} // namespace jiyu::platform

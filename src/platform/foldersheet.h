#pragma once

#include <QString>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

class QWidget;

namespace jiyu::platform {

using ModalResponse = std::int64_t;
inline constexpr ModalResponse ModalResponseCancel = 0;
inline constexpr ModalResponse ModalResponseOK = 1;

// A folder chooser shown window-modal on a window. One object per choice.
//
// Threads: GUI thread only. beginSheetModalForWindow returns at once; the
// completion runs exactly once, later, on the GUI thread. Implementations drop
// the completion after calling it, so a completion may hold its sheet.
class FolderSheet {
public:
    using Completion = std::function<void(ModalResponse response)>;

    FolderSheet() = default;
    virtual ~FolderSheet() = default;
    FolderSheet(const FolderSheet &) = delete;
    FolderSheet &operator=(const FolderSheet &) = delete;

    virtual void setCanChooseDirectories(bool yes) = 0;
    virtual void setCanChooseFiles(bool yes) = 0;
    virtual void setAllowsMultipleSelection(bool yes) = 0;
    virtual void setPrompt(const QString &prompt) = 0;
    virtual void beginSheetModalForWindow(QWidget *window, Completion completion) = 0;

    // The confirmed folder; empty unless the sheet ended with ModalResponseOK.
    virtual std::optional<std::filesystem::path> url() const = 0;
};

} // namespace jiyu::platform

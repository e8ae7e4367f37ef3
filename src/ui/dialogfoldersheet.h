#pragma once

#include "platform/foldersheet.h"

#include <QPointer>

class QFileDialog;

namespace jiyu::ui {

// The folder chooser, window-modal on the window: the desktop's own where the
// platform theme offers one (GTK on GNOME and similar desktops, the portal),
// Qt's file dialog otherwise. Qt decides which when the dialog opens.
class DialogFolderSheet final : public platform::FolderSheet {
public:
    DialogFolderSheet();
    ~DialogFolderSheet() override;

    void chooseFolder(QWidget *window, const QString &prompt, Completion completion) override;

private:
    void finish(std::optional<std::filesystem::path> folder);

    QPointer<QFileDialog> dialog_;
    QMetaObject::Connection finished_;
    QMetaObject::Connection destroyed_;
    Completion completion_;
};

// Where the chooser opens: the user's download folder (XDG user dirs), or the
// home folder when there is none.
QString folderSheetStartFolder();

// The real path of a folder a chooser returned. Choosers hand back text, and
// Qt turns a name that is not valid UTF-8 into U+FFFD replacement characters,
// which name no folder. A part that does not exist as given is matched against
// its parent's listing: the one entry whose name reads the same is taken, byte
// for byte. Empty when nothing, or more than one entry, matches, or the result
// is not a folder.
std::optional<std::filesystem::path> chosenFolderPath(const QString &chosen);

} // namespace jiyu::ui

#pragma once

#include "platform/foldersheet.h"

#include <QPointer>

class QFileDialog;

namespace jiyu::platform {

// The folder chooser as Qt's own file dialog, window-modal on the window.
// Qt's dialog rather than the desktop's portal: it behaves the same on every
// desktop, also under Xvfb.
class DialogFolderSheet final : public FolderSheet {
public:
    DialogFolderSheet();
    ~DialogFolderSheet() override;

    void setCanChooseDirectories(bool yes) override;
    void setCanChooseFiles(bool yes) override;
    void setAllowsMultipleSelection(bool yes) override;
    void setPrompt(const QString &prompt) override;
    void beginSheetModalForWindow(QWidget *window, Completion completion) override;
    std::optional<std::filesystem::path> url() const override;

private:
    void finish(int result);

    bool chooseDirectories_ = false;
    bool chooseFiles_ = true;
    bool multipleSelection_ = false;
    QString prompt_;
    QPointer<QFileDialog> dialog_;
    QMetaObject::Connection finished_;
    Completion completion_;
    std::optional<std::filesystem::path> url_;
};

} // namespace jiyu::platform

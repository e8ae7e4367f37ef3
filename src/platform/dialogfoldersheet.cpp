#include "dialogfoldersheet.h"

#include <QFile>
#include <QFileDialog>

namespace jiyu::platform {

DialogFolderSheet::DialogFolderSheet() = default;

DialogFolderSheet::~DialogFolderSheet()
{
    QObject::disconnect(finished_);
    if (dialog_)
        dialog_->deleteLater();
}

void DialogFolderSheet::setCanChooseDirectories(bool yes) { chooseDirectories_ = yes; }
void DialogFolderSheet::setCanChooseFiles(bool yes) { chooseFiles_ = yes; }
void DialogFolderSheet::setAllowsMultipleSelection(bool yes) { multipleSelection_ = yes; }
void DialogFolderSheet::setPrompt(const QString &prompt) { prompt_ = prompt; }

void DialogFolderSheet::beginSheetModalForWindow(QWidget *window, Completion completion)
{
    completion_ = std::move(completion);
    auto *dialog = new QFileDialog(window);
    dialog_ = dialog;
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setOption(QFileDialog::DontUseNativeDialog, true);
    if (chooseDirectories_ && !chooseFiles_) {
        dialog->setFileMode(QFileDialog::Directory);
        dialog->setOption(QFileDialog::ShowDirsOnly, true);
    } else {
        dialog->setFileMode(multipleSelection_ ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
    }
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    if (!prompt_.isEmpty())
        dialog->setLabelText(QFileDialog::Accept, prompt_);
    dialog->setWindowModality(Qt::WindowModal);
    finished_ = QObject::connect(dialog, &QDialog::finished, dialog, [this](int result) { finish(result); });
    dialog->open();
}

void DialogFolderSheet::finish(int result)
{
    if (!completion_)
        return;
    if (result == QDialog::Accepted && dialog_) {
        const QStringList chosen = dialog_->selectedFiles();
        if (chosen.size() == 1 && !chosen.first().isEmpty())
            url_ = std::filesystem::path(QFile::encodeName(chosen.first()).toStdString());
    }
    // Dropped before it runs: the completion may hold the last reference to us.
    Completion completion = std::move(completion_);
    completion_ = nullptr;
    completion(result == QDialog::Accepted ? ModalResponseOK : ModalResponseCancel);
}

std::optional<std::filesystem::path> DialogFolderSheet::url() const { return url_; }

} // namespace jiyu::platform

/*
 * Shows Qt's file dialog window-modal on a window and records what the user picked as a filesystem
 * path of raw bytes. In directory mode the dialog subclass resolves the selected text with
 * chosenFolderPath, which walks the path one component at a time and matches directory entries by
 * their decoded names, so folders whose names are not UTF-8 still resolve.
 * beginSheetModalForWindow reads the setters' values, opens the dialog and connects its finished
 * signal to finish. finish stores the chosen folder or file in url_ and then runs the completion
 * once, so the setters must be called before beginSheetModalForWindow.
 */
#include "dialogfoldersheet.h"

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QStandardPaths>

#include <dirent.h>
#include <sys/stat.h>

#include <string>

namespace jiyu::platform {

namespace {

// Uses lstat, so a dangling symlink still counts as an entry; the walk only needs to know whether
// the encoded component names anything at all.
bool entryExists(const std::string &path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Uses stat, which follows symlinks, so a symlink to a directory counts as a folder.
bool isFolder(const std::string &path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The one entry of folder whose name Qt reads as name; empty when there is
// none or more than one.
std::optional<std::string> entryReadAs(const std::string &folder, const QString &name)
{
    // A folder that cannot be listed yields nullopt, which makes chosenFolderPath fail.
    DIR *dir = ::opendir(folder.c_str());
    if (!dir)
        return std::nullopt;
    std::optional<std::string> found;
    int matches = 0;
    // Every entry is compared, not just the first: two different byte names that decode to the
    // same text make the match ambiguous.
    while (const dirent *entry = ::readdir(dir)) {
        if (QFile::decodeName(entry->d_name) == name) {
            found = std::string(entry->d_name);
            ++matches;
        }
    }
    ::closedir(dir);
    if (matches != 1)
        return std::nullopt;
    return found;
}

// Qt's dialog refuses a folder whose path does not exist as text, which is
// every folder with a name that is not UTF-8. Such a folder is accepted here
// once its real bytes are found.
class FolderDialog final : public QFileDialog {
public:
    Q_DISABLE_COPY_MOVE(FolderDialog)
    using QFileDialog::QFileDialog;

    std::optional<std::filesystem::path> chosen;

    // In directory mode with exactly one selection, the text is resolved first. When it resolved
    // but Qt cannot see the path as text, QFileDialog::accept would refuse it, so the base
    // QDialog::accept closes the dialog directly. In every other case Qt's own checks run, and
    // chosen keeps whatever the resolution gave for finish to read.
    void accept() override
    {
        const QStringList files = selectedFiles();
        if (fileMode() == QFileDialog::Directory && files.size() == 1) {
            chosen = chosenFolderPath(files.first());
            if (chosen && !QFileInfo::exists(files.first())) {
                QDialog::accept();
                return;
            }
        }
        QFileDialog::accept();
    }
};

} // namespace

// Uses the Downloads folder only when the platform reports one and it exists as a directory;
// otherwise uses the home folder.
QString folderSheetStartFolder()
{
    const QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    if (!downloads.isEmpty() && QFileInfo(downloads).isDir())
        return downloads;
    return QDir::homePath();
}

std::optional<std::filesystem::path> chosenFolderPath(const QString &chosen)
{
    // Relative text is refused because the walk below builds the path from the root.
    if (!chosen.startsWith(QLatin1Char('/')))
        return std::nullopt;
    // Fast path: when the locale-encoded text already names a directory, it is used as is.
    const QByteArray direct = QFile::encodeName(chosen);
    if (isFolder(direct.toStdString()))
        return std::filesystem::path(direct.toStdString());

    std::string path;
    // Example: for "/home/ü", "/home" exists, so path becomes "/home". If "/home/" plus the
    // encoded "ü" does not exist, /home is listed and the single entry that decodes to "ü"
    // supplies the real bytes.
    for (const QString &part : chosen.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        // The folder to list is the root while no component has been built yet.
        const std::string parent = path.empty() ? std::string("/") : path;
        std::string next = path + '/' + QFile::encodeName(part).toStdString();
        if (!entryExists(next)) {
            const std::optional<std::string> real = entryReadAs(parent, part);
            if (!real)
                return std::nullopt;
            next = path + '/' + *real;
        }
        path = std::move(next);
    }
    // The result must be a directory; a walk that built no component yields nothing.
    if (path.empty() || !isFolder(path))
        return std::nullopt;
    return std::filesystem::path(path);
}

DialogFolderSheet::DialogFolderSheet() = default;

// Disconnecting first means a finished signal emitted while the dialog closes cannot call finish
// on a destroyed object. dialog_ is already null once WA_DeleteOnClose has deleted the dialog.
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
    // Kept for finish; a completion from an earlier call is replaced.
    completion_ = std::move(completion);
    auto *dialog = new FolderDialog(window);
    dialog_ = dialog;
    // The dialog deletes itself after closing, and the QPointer then reads null, which is why
    // finish checks dialog_.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // Directory mode applies only when directories are allowed and files are not; otherwise the
    // dialog picks one or several existing files.
    if (chooseDirectories_ && !chooseFiles_) {
        dialog->setFileMode(QFileDialog::Directory);
        dialog->setOption(QFileDialog::ShowDirsOnly, true);
    } else {
        dialog->setFileMode(multipleSelection_ ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
    }
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setDirectory(folderSheetStartFolder());
    if (!prompt_.isEmpty())
        dialog->setLabelText(QFileDialog::Accept, prompt_);
    dialog->setWindowModality(Qt::WindowModal);
    // The dialog is the context object, so the connection ends with it; the lambda captures this,
    // hence the disconnect in the destructor.
    finished_ = QObject::connect(dialog, &QDialog::finished, dialog, [this](int result) { finish(result); });
    dialog->open();
}

void DialogFolderSheet::finish(int result)
{
    // Ignores a second finished signal once the completion has already run.
    if (!completion_)
        return;
    if (result == QDialog::Accepted && dialog_) {
        // The static_cast holds because dialog_ is only ever set to a FolderDialog, in
        // beginSheetModalForWindow.
        const auto *dialog = static_cast<const FolderDialog *>(dialog_.data());
        if (dialog->fileMode() == QFileDialog::Directory) {
            // This is the path resolved in accept; it is nullopt when that resolution failed.
            url_ = dialog->chosen;
        } else {
            const QStringList chosen = dialog_->selectedFiles();
            // With several files selected, url_ is left as it was.
            if (chosen.size() == 1 && !chosen.first().isEmpty())
                url_ = std::filesystem::path(QFile::encodeName(chosen.first()).toStdString());
        }
    }
    // Dropped before it runs: the completion may hold the last reference to us.
    Completion completion = std::move(completion_);
    // A moved-from std::function is valid but unspecified, so it is cleared explicitly; the guard
    // at the top relies on it being empty.
    completion_ = nullptr;
    completion(result == QDialog::Accepted ? ModalResponseOK : ModalResponseCancel);
}

std::optional<std::filesystem::path> DialogFolderSheet::url() const { return url_; }

} // namespace jiyu::platform

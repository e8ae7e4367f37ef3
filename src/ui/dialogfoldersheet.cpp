#include "dialogfoldersheet.h"

#include "posix/files.h"

#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QIdentityProxyModel>
#include <QLabel>
#include <QListView>
#include <QPointer>
#include <QSplitter>
#include <QStandardPaths>
#include <QStyle>
#include <QTimer>
#include <QTreeView>

#include <sys/stat.h>

#include <algorithm>
#include <numeric>
#include <string>

namespace jiyu::ui {

namespace {

bool entryExists(const std::string &path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool isFolder(const std::string &path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The one entry of folder whose name Qt reads as name; empty when there is
// none or more than one.
std::optional<std::string> entryReadAs(const std::string &folder, const QString &name)
{
    std::optional<std::string> found;
    int matches = 0;
    const bool read =
        posix::walkFolder(posix::openFolder(folder), [&](std::string_view entry, const posix::EntryType &) {
            if (QFile::decodeName(QByteArray(entry.data(), qsizetype(entry.size()))) == name) {
                found = std::string(entry);
                ++matches;
            }
        });
    if (!read || matches != 1)
        return std::nullopt;
    return found;
}

// What Qt's own dialog lists while a folder is chosen: files beside the
// folders, so that the user sees the JPG and MOV inside, but greyed and not
// selectable; the type and date columns in Chinese, the dates whole.
class FolderListingModel final : public QIdentityProxyModel {
public:
    Q_DISABLE_COPY_MOVE(FolderListingModel)
    using QIdentityProxyModel::QIdentityProxyModel;

    enum Column { name = 0, size = 1, type = 2, modified = 3 };

    Qt::ItemFlags flags(const QModelIndex &index) const override
    {
        Qt::ItemFlags flags = QIdentityProxyModel::flags(index);
        if (index.isValid() && !isFolder(index))
            flags &= ~(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
        return flags;
    }

    QVariant data(const QModelIndex &index, int role) const override
    {
        if (role == Qt::DisplayRole && index.isValid()) {
            if (index.column() == type) {
                if (isFolder(index))
                    return QStringLiteral("文件夹");
                const QString suffix =
                    QFileInfo(QIdentityProxyModel::data(index.siblingAtColumn(name), Qt::DisplayRole).toString())
                        .suffix();
                return suffix.isEmpty() ? QStringLiteral("文件") : suffix.toUpper() + QStringLiteral(" 文件");
            }
            if (index.column() == modified) {
                const auto *files = qobject_cast<const QFileSystemModel *>(sourceModel());
                if (files)
                    return files->lastModified(mapToSource(index)).toString(QStringLiteral("yyyy-MM-dd HH:mm"));
            }
        }
        return QIdentityProxyModel::data(index, role);
    }

    QVariant headerData(int section, Qt::Orientation orientation, int role) const override
    {
        if (orientation == Qt::Horizontal && role == Qt::DisplayRole) {
            switch (section) {
            case name: return QStringLiteral("名称");
            case size: return QStringLiteral("大小");
            case type: return QStringLiteral("类型");
            case modified: return QStringLiteral("修改日期");
            default: break;
            }
        }
        return QIdentityProxyModel::headerData(section, orientation, role);
    }

private:
    bool isFolder(const QModelIndex &index) const
    {
        const auto *files = qobject_cast<const QFileSystemModel *>(sourceModel());
        return files && files->isDir(mapToSource(index));
    }
};

// Qt's dialog refuses a folder whose path does not exist as text, which is
// every folder with a name that is not UTF-8. Such a folder is accepted here
// once its real bytes are found.
class FolderDialog final : public QFileDialog {
public:
    Q_DISABLE_COPY_MOVE(FolderDialog)
    using QFileDialog::QFileDialog;

    std::optional<std::filesystem::path> chosen;
    // From open until finished: a window shows one chooser at a time.
    bool running = false;

protected:
    void showEvent(QShowEvent *event) override
    {
        // Only Qt's own dialog has widgets to adjust; the desktop's chooser
        // draws itself.
        if (!adjusted_ && fileMode() == QFileDialog::Directory && !testAttribute(Qt::WA_DontShowOnScreen)
            && findChild<QTreeView *>()) {
            adjusted_ = true;
            setProxyModel(new FolderListingModel(this));
            // The file-type box filters nothing when a folder is chosen, and
            // Return in it would accept whatever folder is shown.
            for (const char *name : {"fileTypeCombo", "fileTypeLabel"}) {
                if (auto *widget = findChild<QWidget *>(QLatin1String(name)))
                    widget->hide();
            }
            if (auto *details = findChild<QTreeView *>(QStringLiteral("treeView")))
                details->header()->setSectionResizeMode(FolderListingModel::modified, QHeaderView::ResizeToContents);
            widenSideBar();
        }
        QFileDialog::showEvent(event);
    }

private:
    // The side bar (places: the computer, home, downloads) as wide as its
    // widest entry: Qt gives it a fixed share that cut "home" off.
    void widenSideBar()
    {
        auto *places = findChild<QListView *>(QStringLiteral("sidebar"));
        auto *splitter = findChild<QSplitter *>(QStringLiteral("splitter"));
        if (!places || !splitter || splitter->indexOf(places) < 0)
            return;
        places->ensurePolished();
        const int needed = places->sizeHintForColumn(0) + 2 * places->frameWidth()
            + places->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, places);
        QList<int> sizes = splitter->sizes();
        const int at = splitter->indexOf(places);
        if (sizes.size() < 2 || sizes[at] >= needed)
            return;
        const int total = std::accumulate(sizes.begin(), sizes.end(), 0);
        places->setMinimumWidth(needed);
        sizes[at] = needed;
        sizes[at == 0 ? 1 : 0] = std::max(0, total - needed);
        splitter->setSizes(sizes);
    }

    bool adjusted_ = false;

public:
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

QString folderSheetStartFolder()
{
    const QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    if (!downloads.isEmpty() && QFileInfo(downloads).isDir())
        return downloads;
    return QDir::homePath();
}

std::optional<std::filesystem::path> chosenFolderPath(const QString &chosen)
{
    if (!chosen.startsWith(QLatin1Char('/')))
        return std::nullopt;
    const QByteArray direct = QFile::encodeName(chosen);
    if (isFolder(direct.toStdString()))
        return std::filesystem::path(direct.toStdString());

    std::string path;
    for (const QString &part : chosen.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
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
    if (path.empty() || !isFolder(path))
        return std::nullopt;
    return std::filesystem::path(path);
}

namespace {

// The chooser is gone: the keyboard goes back to the window and to the
// control that opened it (the choose button). On an X server without a
// window manager nothing gives the window its focus back, and the window was
// left without a focused control, where Tab did nothing and a screen reader
// said nothing. Focus that reaches the window while the closing dialog still
// counts as its modal child is passed on to the dialog and lost (as it was
// when the window asked for it from inside the dialog's finished signal), so
// it is asked for once the events of the closing have been handled.
void giveKeyboardBack(const QPointer<QWidget> &window, const QPointer<QWidget> &opener)
{
    QTimer::singleShot(0, window, [window, opener] {
        if (!window || !window->isVisible())
            return;
        if (opener && opener->window() == window && opener->isEnabled())
            opener->setFocus(Qt::OtherFocusReason);
        window->activateWindow();
    });
}

} // namespace

DialogFolderSheet::DialogFolderSheet() = default;

DialogFolderSheet::~DialogFolderSheet()
{
    QObject::disconnect(finished_);
    QObject::disconnect(destroyed_);
    if (dialog_)
        dialog_->deleteLater();
}

void DialogFolderSheet::chooseFolder(QWidget *window, const QString &prompt, Completion completion)
{
    completion_ = std::move(completion);
    // A window takes no other input while its chooser is up; a second press
    // that reaches the button before the chooser has taken the keyboard (a
    // quick tap of Return, as the desktop's chooser opens asynchronously)
    // ends at once, as if cancelled, instead of stacking a second chooser.
    if (window) {
        const auto open = window->findChildren<FolderDialog *>(Qt::FindDirectChildrenOnly);
        if (std::any_of(open.begin(), open.end(), [](const FolderDialog *d) { return d->running; })) {
            // No context object: the completion holds this sheet, and it
            // must run even when the window goes first.
            QTimer::singleShot(0, [this] { finish(std::nullopt); });
            return;
        }
    }
    auto *dialog = new FolderDialog(window);
    dialog->running = true;
    dialog_ = dialog;
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // Files are listed too (greyed, see FolderListingModel): the user sees
    // the pair in the folder before choosing it.
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setDirectory(folderSheetStartFolder());
    // A folder is chosen, so no file types to pick from: without this Qt
    // hands every chooser its "所有文件 (*)" filter.
    dialog->setNameFilters({});
    if (!prompt.isEmpty()) {
        // The title says what the chooser is for, in the desktop's chooser
        // and in Qt's own (which would say 查找目录).
        dialog->setWindowTitle(prompt);
        dialog->setLabelText(QFileDialog::Accept, prompt);
    }
    dialog->setWindowModality(Qt::WindowModal);
    // The folder goes to the completion with the answer itself: the dialog
    // deletes itself on close and is not asked again.
    const QPointer<QWidget> owner(window);
    const QPointer<QWidget> opener(window ? window->focusWidget() : nullptr);
    finished_ = QObject::connect(dialog, &QDialog::finished, dialog, [this, dialog, owner, opener](int result) {
        dialog->running = false;
        giveKeyboardBack(owner, opener);
        finish(result == QDialog::Accepted ? dialog->chosen : std::nullopt);
    });
    // A dialog deleted while still open (its window closed under it) never
    // says finished: that is a cancel, and the completion, which holds this
    // sheet, must still run once.
    destroyed_ = QObject::connect(dialog, &QObject::destroyed, [this] { finish(std::nullopt); });
    dialog->open();
}

void DialogFolderSheet::finish(std::optional<std::filesystem::path> folder)
{
    if (!completion_)
        return;
    // Dropped before it runs: the completion may hold the last reference to us.
    Completion completion = std::move(completion_);
    completion_ = nullptr;
    completion(std::move(folder));
}

} // namespace jiyu::ui

#include "sqlitephotolibrary.h"

#include "librarysession.h"

#include "machinestate.h"
#include "outcome.h"
#include "posix/threads.h"

#include <QFile>
#include <QLoggingCategory>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace jiyu::library {

using namespace platform;

namespace {

Q_LOGGING_CATEGORY(lcLibrary, "jiyu.library", QtInfoMsg)

} // namespace

// --- the public object

class SqlitePhotoLibrary::Worker final {
public:
    explicit Worker(std::shared_ptr<Session> session) : session_(std::move(session)) {}

    // Dropped from one of its own callbacks, the queue's thread runs on
    // unwatched; each task holds the session, so it ends with the last one.
    ~Worker()
    {
        session_->stop();
        queue_.close();
    }
    Worker(const Worker &) = delete;
    Worker &operator=(const Worker &) = delete;

    void post(posix::TaskQueue::Task task)
    {
        queue_.post({[session = session_, run = std::move(task.run)] { run(); },
                     [session = session_, abandon = std::move(task.abandon)] { abandon(); }});
    }

    const std::shared_ptr<Session> &session() const { return session_; }

    void waitUntilIdle() { queue_.waitUntilIdle(); }

private:
    std::shared_ptr<Session> session_;
    // Every task in order, on one thread started with the first; without a
    // thread to be had, inside post().
    posix::TaskQueue queue_{1, posix::WhenRefused::runHere};
};

SqlitePhotoLibrary::SqlitePhotoLibrary(std::filesystem::path location, std::shared_ptr<media::VerifiedPairs> remembered)
    : worker_(std::make_unique<Worker>(
        std::make_shared<Session>(std::move(location), nullptr, nullptr, std::move(remembered))))
{
}

SqlitePhotoLibrary::SqlitePhotoLibrary(std::filesystem::path location, Verifier verifier,
                                       std::shared_ptr<LibraryFileOps> fileOps)
    : worker_(std::make_unique<Worker>(
        std::make_shared<Session>(std::move(location), std::move(verifier), std::move(fileOps), nullptr)))
{
}

SqlitePhotoLibrary::~SqlitePhotoLibrary() = default;

namespace {

// XDG_PICTURES_DIR from user-dirs.dirs, read as bytes: "$HOME/..." or an
// absolute path, in double quotes, with shell backslash escapes.
std::string picturesDirectory(const std::string &home)
{
    std::string config;
    if (const char *xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/')
        config = xdg;
    else
        config = home + "/.config";
    std::ifstream dirs(config + "/user-dirs.dirs", std::ios::binary);
    std::string line;
    const std::string key = "XDG_PICTURES_DIR=\"";
    while (std::getline(dirs, line)) {
        if (line.rfind(key, 0) != 0)
            continue;
        std::string value;
        for (std::size_t i = key.size(); i < line.size() && line[i] != '"'; ++i) {
            if (line[i] == '\\' && i + 1 < line.size())
                ++i;
            value += line[i];
        }
        if (value.rfind("$HOME", 0) == 0 && (value.size() == 5 || value[5] == '/'))
            value = home + value.substr(5);
        // The home folder itself means "no Pictures folder" to xdg-user-dirs.
        if (!value.empty() && value.front() == '/' && value != home && value != home + '/')
            return value;
    }
    return home + (home.back() == '/' ? "" : "/") + "Pictures";
}

} // namespace

std::filesystem::path SqlitePhotoLibrary::defaultLocation()
{
    // Built from bytes: a home whose name is not UTF-8 stays the same folder.
    return std::filesystem::path(picturesDirectory(homeDirectory()))
        / QFile::encodeName(QStringLiteral("霁屿照片库")).toStdString();
}

const std::filesystem::path &SqlitePhotoLibrary::location() const
{
    return worker_->session()->location();
}

void SqlitePhotoLibrary::finishSubmittedChanges()
{
    worker_->waitUntilIdle();
}

void SqlitePhotoLibrary::requestAddAccess(AccessAnswer answer)
{
    auto ask = [session = worker_->session().get(), answer = std::move(answer)] {
        const PhotoAccess access = session->addAccess();
        if (!answer)
            return;
        try {
            answer(access);
        } catch (...) {
            qCDebug(lcLibrary) << "access answer threw";
        }
    };
    // Cheap and side-effect free but for creating the folder: it is answered
    // even while the library closes.
    worker_->post({ask, ask});
}

std::vector<std::string> SqlitePhotoLibrary::openAndListAssets(QString *error)
{
    std::promise<std::pair<Outcome, std::vector<std::string>>> answer;
    Session *session = worker_->session().get();
    worker_->post(
        {[session, &answer] {
             std::vector<std::string> uuids;
             Outcome outcome = session->listAssets(&uuids);
             answer.set_value({std::move(outcome), std::move(uuids)});
         },
         [&answer] {
             answer.set_value({failure(ECANCELED, QStringLiteral("library closed before it was opened")), {}});
         }});
    auto [outcome, uuids] = answer.get_future().get();
    if (outcome) {
        if (error)
            *error = outcome->message;
        return {};
    }
    return uuids;
}

std::filesystem::path SqlitePhotoLibrary::bookkeepingFolder(const std::filesystem::path &location)
{
    // As the library folder will resolve once it exists, links included.
    std::error_code ec;
    const std::filesystem::path canonical =
        std::filesystem::weakly_canonical(std::filesystem::absolute(location, ec), ec);
    if (ec || canonical.empty())
        return {};
    return bookkeepingFolderFor(canonical.native());
}

void SqlitePhotoLibrary::saveLivePhoto(LivePhotoPtr verified, SaveAnswer answer)
{
    auto finish = [answer = std::move(answer)](const SaveResult &result) {
        if (result.outcome == SaveResult::Outcome::failed)
            qCDebug(lcLibrary) << "save failed:" << result.developerMessage;
        if (!answer)
            return;
        try {
            answer(result);
        } catch (...) {
            qCDebug(lcLibrary) << "save answer threw";
        }
    };
    Session *session = worker_->session().get();
    worker_->post(
        {[session, verified = std::move(verified), finish] {
             std::filesystem::path storedPhoto;
             const Outcome outcome = session->saveLivePhoto(verified, &storedPhoto);
             finish(outcome ? SaveResult::failed(outcome->message) : SaveResult::saved(std::move(storedPhoto)));
         },
         [finish] {
             finish(
                 SaveResult::failed(failure(ECANCELED, QStringLiteral("library closed before the save ran")).message));
         }});
}

} // namespace jiyu::library

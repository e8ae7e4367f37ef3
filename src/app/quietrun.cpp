#include "quietrun.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QtGlobal>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace jiyu::app {

namespace {

QtMessageHandler previous = nullptr;

void filterNoise(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    // QAccessibleTable::child and ::cellAt, asked about a row the view has
    // just dropped; the bridge answers "no cell" either way.
    if (type == QtWarningMsg && text.startsWith(QLatin1String("QAccessibleTable::"))
        && text.contains(QLatin1String("Invalid index")))
        return;
    if (previous)
        previous(type, context, text);
    else
        qt_message_output(type, context, text);
}

} // namespace

void dropKnownQtNoise()
{
    previous = qInstallMessageHandler(filterNoise);
}

void provideRuntimeDirectory()
{
    if (!qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR"))
        return;
    const uid_t uid = ::geteuid();
    std::string user;
    struct passwd entry {};
    struct passwd *found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_name)
        user = found->pw_name;
    else
        user = std::to_string(uid);
    const QByteArray folder = QFile::encodeName(QDir::tempPath()) + "/runtime-" + QByteArray::fromStdString(user);
    if (::mkdir(folder.constData(), 0700) != 0 && errno != EEXIST)
        return;
    struct stat st {};
    // Ours alone, as the XDG base directory rules ask; anything else
    // is left to Qt to complain about.
    if (::lstat(folder.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid || (st.st_mode & 0077) != 0)
        return;
    qputenv("XDG_RUNTIME_DIR", folder);
}

} // namespace jiyu::app

#include "qtsettings.h"

#include <QSettings>

namespace jiyu::app {

void keepQtSettingsOffDisk()
{
    // A device, not a folder: Qt cannot make a folder there, nor a file under
    // it, and takes the settings as empty and unwritable, without a warning.
    const QString nowhere = QStringLiteral("/dev/null");
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, nowhere);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, nowhere);
}

} // namespace jiyu::app

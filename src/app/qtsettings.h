#pragma once

namespace jiyu::app {

// The app keeps no settings of its own, and none of Qt's: Qt's file dialog
// would write its last folder, view mode and history to
// ~/.config/QtProject.conf each time one is destroyed, and read them back into
// the next. Qt's user settings for this process are pointed at a place where
// no file can be made, so nothing is written or read. Before the first
// QSettings, i.e. before the application object exists.
void keepQtSettingsOffDisk();

} // namespace jiyu::app

#include "qtmainqueue.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace jiyu::app {

void QtMainQueue::async(Step step)
{
    // Queued on the application object, which lives on the GUI thread; the
    // application outlives every caller.
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(step), Qt::QueuedConnection);
}

} // namespace jiyu::app

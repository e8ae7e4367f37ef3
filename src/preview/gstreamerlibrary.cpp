/*
 * Loads GObject and GStreamer's core, app and video libraries by soname, then resolves every
 * function named in JIYU_GSTREAMER_FUNCTIONS into the singleton's pointers. loaded_ is set only
 * when every library opened and every symbol resolved, and the first failure is logged as a
 * warning.
 */
#include "gstreamerlibrary.h"

#include "posix/sharedlibrary.h"

#include <QLoggingCategory>

namespace jiyu::preview {

Q_LOGGING_CATEGORY(lcGStreamerLibrary, "jiyu.preview.gstreamerlibrary", QtInfoMsg)

const GStreamerLibrary &GStreamerLibrary::instance()
{
    // A function-local static: C++ runs the constructor exactly once even when first calls race on
    // several threads.
    static const GStreamerLibrary library;
    return library;
}

GStreamerLibrary::GStreamerLibrary()
{
    // By the sonames of the ABI the headers describe; scripts/deps.sh installs
    // the Debian packages named.
    const auto open = [](const char *soname, const char *package) {
        posix::SharedLibrary library(soname);
        if (!library.loaded())
            qCWarning(lcGStreamerLibrary).noquote() << "cannot load" << soname << "(Debian package" << package
                                                    << "): movies cannot play in the preview until it is installed";
        return library;
    };
    // Opened in order, each only after the one before has loaded, so a single warning names the
    // first library missing.
    const posix::SharedLibrary gobject = open("libgobject-2.0.so.0", "libglib2.0-0");
    if (!gobject.loaded())
        return;
    const posix::SharedLibrary gstreamer = open("libgstreamer-1.0.so.0", "libgstreamer1.0-0");
    if (!gstreamer.loaded())
        return;
    const posix::SharedLibrary gstapp = open("libgstapp-1.0.so.0", "libgstreamer-plugins-base1.0-0");
    if (!gstapp.loaded())
        return;
    const posix::SharedLibrary gstvideo = open("libgstvideo-1.0.so.0", "libgstreamer-plugins-base1.0-0");
    if (!gstvideo.loaded())
        return;

    // Holds the first name that fails to resolve; later failures leave it as it is, while the
    // remaining symbols are still resolved.
    const char *missing = nullptr;
    const auto from = [&missing](const posix::SharedLibrary &library, auto &fn, const char *name) {
        if (!library.resolve(fn, name) && !missing)
            missing = name;
    };
#define JIYU_GSTREAMER_RESOLVE(library, name) from(library, name, #name);
    JIYU_GSTREAMER_FUNCTIONS(JIYU_GSTREAMER_RESOLVE)
#undef JIYU_GSTREAMER_RESOLVE
    if (missing) {
        qCWarning(lcGStreamerLibrary).noquote()
            << "GStreamer lacks" << missing << "- movies cannot play in the preview";
        return;
    }
    loaded_ = true;
}

} // namespace jiyu::preview

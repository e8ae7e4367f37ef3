#include "gstreamerlibrary.h"

#include <QLoggingCategory>

#include <dlfcn.h>

#include <type_traits>

namespace jiyu::preview {

Q_LOGGING_CATEGORY(lcGStreamerLibrary, "jiyu.preview.gstreamerlibrary", QtInfoMsg)

const GStreamerLibrary &GStreamerLibrary::instance()
{
    static const GStreamerLibrary library;
    return library;
}

GStreamerLibrary::GStreamerLibrary()
{
    // By the sonames of the ABI the headers describe; scripts/deps.sh installs
    // the Debian packages named. Never unloaded: pipelines stop on threads of
    // their own, which may still run while the process ends.
    const auto open = [](const char *soname, const char *package) -> void * {
        void *const handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
        if (!handle)
            qCWarning(lcGStreamerLibrary).noquote() << "cannot load" << soname << "(Debian package" << package
                                                    << "): movies cannot play in the preview until it is installed";
        return handle;
    };
    void *const gobject = open("libgobject-2.0.so.0", "libglib2.0-0");
    void *const gstreamer = gobject ? open("libgstreamer-1.0.so.0", "libgstreamer1.0-0") : nullptr;
    void *const gstapp = gstreamer ? open("libgstapp-1.0.so.0", "libgstreamer-plugins-base1.0-0") : nullptr;
    void *const gstvideo = gstapp ? open("libgstvideo-1.0.so.0", "libgstreamer-plugins-base1.0-0") : nullptr;
    if (!gstvideo)
        return;

    const char *missing = nullptr;
    const auto from = [&missing](void *handle, auto &fn, const char *name) {
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(handle, name));
        if (!fn && !missing)
            missing = name;
    };
#define JIYU_GSTREAMER_RESOLVE(library, name) from(library, name, #name);
    JIYU_GSTREAMER_FUNCTIONS(JIYU_GSTREAMER_RESOLVE)
#undef JIYU_GSTREAMER_RESOLVE
    if (missing) {
        qCWarning(lcGStreamerLibrary).noquote() << "GStreamer lacks" << missing
                                                << "- movies cannot play in the preview";
        return;
    }
    loaded_ = true;
}

} // namespace jiyu::preview

#include "gstreamertuning.h"

#include <QLoggingCategory>
#include <QMediaFormat>

#include <dlfcn.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace jiyu::preview {

// Debug output only on request (QT_LOGGING_RULES): normal playback is quiet.
Q_LOGGING_CATEGORY(lcGStreamerTuning, "jiyu.preview.gstreamertuning", QtInfoMsg)

// Qt 6.4 gives no access to the elements of its player's pipeline, so the
// settings are applied from a GObject emission hook on GstBin's
// "element-added", which sees every element as it joins a bin. GLib and
// GStreamer are reached through the library Qt's backend already loaded:
// the build needs neither their headers nor a link to them.
//
// Measured with the real iPhone pair (1440x1080 H.264) on 8 cores, as the
// app's peak resident set once the pair is verified and its movie has played
// (bench line rss-verified): about 210 MB with GStreamer's defaults, 143 MB
// with one decoding thread and two frames per sink queue, 137 MB with one.
// Most of what remains is the decoder's own frames (six of 2.5 MB), the
// copies it hands downstream, and the libraries that playback loads.
namespace {

// The C ABI of the few GLib and GStreamer calls used, stable since GLib 2.0
// and GStreamer 1.0.
using GType = std::size_t;
struct GValue {
    GType type;
    std::uint64_t data[2];
};
using EmissionHook = int (*)(void *hint, unsigned paramCount, const GValue *params, void *data);
using GetTypeFn = GType (*)();
using SignalLookupFn = unsigned (*)(const char *name, GType type);
using AddEmissionHookFn = unsigned long (*)(unsigned signal, std::uint32_t detail, EmissionHook hook, void *data,
                                            void (*destroy)(void *));
using ValueGetObjectFn = void *(*)(const GValue *value);
using ElementGetFactoryFn = void *(*)(void *element);
using ObjectGetNameFn = char *(*)(void *object);
using FreeFn = void (*)(void *memory);
using ClassFindPropertyFn = void *(*)(void *objectClass, const char *name);
using ObjectSetFn = void (*)(void *object, const char *firstProperty, ...);

struct Api {
    ValueGetObjectFn valueGetObject = nullptr;
    ElementGetFactoryFn elementGetFactory = nullptr;
    ObjectGetNameFn objectGetName = nullptr;
    FreeFn free = nullptr;
    ClassFindPropertyFn classFindProperty = nullptr;
    ObjectSetFn objectSet = nullptr;
};

// Written once on the GUI thread before the hook is installed, read only after.
Api api;

// Frames each of Qt's two queues in front of its sink may hold; each is a
// full-size frame, and the sink renders in step with the clock, so a second
// one buys nothing for a movie that decodes many times faster than it plays.
constexpr unsigned kSinkQueueBuffers = 1;

struct Name {
    char *text = nullptr;
    explicit Name(void *object) : text(object ? api.objectGetName(object) : nullptr) {}
    ~Name()
    {
        if (text)
            api.free(text);
    }
    Name(const Name &) = delete;
    Name &operator=(const Name &) = delete;
    bool is(const char *other) const { return text && std::strcmp(text, other) == 0; }
    bool startsWith(const char *prefix) const { return text && std::strncmp(text, prefix, std::strlen(prefix)) == 0; }
};

bool hasProperty(void *object, const char *property)
{
    // A GObject instance starts with its class pointer (GTypeInstance).
    void *objectClass = *static_cast<void **>(object);
    return api.classFindProperty(objectClass, property) != nullptr;
}

// Runs on whichever thread adds the element, often a streaming thread.
int onElementAdded(void *, unsigned paramCount, const GValue *params, void *)
{
    if (paramCount < 2)
        return 1;
    void *bin = api.valueGetObject(&params[0]);
    void *element = api.valueGetObject(&params[1]);
    if (!bin || !element)
        return 1;
    const Name factory(api.elementGetFactory(element));

    // libav's decoders start a thread per core by default, and with frame
    // threading every thread keeps full-size frames of its own. One thread
    // decodes a Live Photo's movie many times faster than it plays.
    if (factory.startsWith("avdec_") && hasProperty(element, "max-threads"))
        api.objectSet(element, "max-threads", 1, nullptr);

    // Qt's queues before its video sink default to a second of video.
    if (factory.is("queue")) {
        const Name parent(bin);
        if (parent.is("videoOutput") || parent.is("videoSinkBin"))
            api.objectSet(element, "max-size-buffers", kSinkQueueBuffers, nullptr);
    }
    return 1;  // stay installed
}

template<typename Fn>
bool resolve(void *library, const char *symbol, Fn &fn)
{
    fn = reinterpret_cast<Fn>(dlsym(library, symbol));
    return fn != nullptr;
}

} // namespace

void tuneGStreamerPipelines()
{
    static bool tried = false;
    if (tried)
        return;
    tried = true;

    // Loads Qt's media backend, and with it GStreamer, without building a
    // pipeline: every element of the first player must pass the hook.
    (void)QMediaFormat().supportedFileFormats(QMediaFormat::Decode);

    void *gst = dlopen("libgstreamer-1.0.so.0", RTLD_LAZY | RTLD_NOLOAD);
    if (!gst) {
        qCDebug(lcGStreamerTuning) << "GStreamer is not loaded; pipelines stay as Qt builds them";
        return;
    }
    GetTypeFn binGetType = nullptr;
    SignalLookupFn signalLookup = nullptr;
    AddEmissionHookFn addEmissionHook = nullptr;
    const bool resolved = resolve(gst, "gst_bin_get_type", binGetType) && resolve(gst, "g_signal_lookup", signalLookup)
        && resolve(gst, "g_signal_add_emission_hook", addEmissionHook)
        && resolve(gst, "g_value_get_object", api.valueGetObject)
        && resolve(gst, "gst_element_get_factory", api.elementGetFactory)
        && resolve(gst, "gst_object_get_name", api.objectGetName) && resolve(gst, "g_free", api.free)
        && resolve(gst, "g_object_class_find_property", api.classFindProperty)
        && resolve(gst, "g_object_set", api.objectSet);
    // The handle stays open on purpose: the hook lives as long as the process.
    if (!resolved) {
        qCDebug(lcGStreamerTuning) << "GStreamer symbols missing; pipelines stay as Qt builds them";
        return;
    }
    const unsigned signal = signalLookup("element-added", binGetType());
    if (signal == 0 || addEmissionHook(signal, 0, &onElementAdded, nullptr, nullptr) == 0) {
        qCDebug(lcGStreamerTuning) << "cannot hook element-added";
        return;
    }
    qCDebug(lcGStreamerTuning) << "decoder threads and sink queues trimmed";
}

} // namespace jiyu::preview

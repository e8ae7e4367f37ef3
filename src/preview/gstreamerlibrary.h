/*
 * Declares the process-wide table through which the preview calls GStreamer and GObject.
 * JIYU_GSTREAMER_FUNCTIONS lists each function once, with the library it lives in, and that one
 * list expands both into the member pointers here and into the resolving code of the constructor,
 * so a new call needs only a new entry. The GStreamer headers supply types, macros and signatures
 * only: code calls through GStreamerLibrary::instance() after checking loaded(), since a direct
 * call would need the libraries linked. The first argument of each entry must be gobject,
 * gstreamer, gstapp or gstvideo, the names of the libraries the constructor opens.
 */
#pragma once

// GStreamer, loaded on first use rather than linked: the app starts it on a
// thread of its own once the window is up, or else the first playback does.
// Linked, its libraries (GStreamer's core, base, app and video libraries,
// GObject, and what they pull in: orc, libdw, libelf, libunwind and more)
// would be loaded and relocated before the window's first frame.

// Type casts without a run-time check: the checked ones call into GObject,
// which is not linked either. Every object cast here was made by GStreamer as
// that type.
#ifndef G_DISABLE_CAST_CHECKS
#define G_DISABLE_CAST_CHECKS
#endif

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>

namespace jiyu::preview {

// Each GStreamer and GObject function the preview calls, by its own name.
#define JIYU_GSTREAMER_FUNCTIONS(X)                                                                                    \
    X(gobject, g_object_set)                                                                                           \
    X(gobject, g_object_class_find_property)                                                                           \
    X(gobject, g_signal_connect_data)                                                                                  \
    X(gobject, g_value_get_boxed)                                                                                      \
    X(gobject, g_type_register_static_simple)                                                                          \
    X(gobject, g_type_class_peek_parent)                                                                               \
    X(gstreamer, gst_init_check)                                                                                       \
    X(gstreamer, gst_mini_object_unref)                                                                                \
    X(gstreamer, gst_object_unref)                                                                                     \
    X(gstreamer, gst_object_ref_sink)                                                                                  \
    X(gstreamer, gst_element_factory_make)                                                                             \
    X(gstreamer, gst_element_register)                                                                                 \
    X(gstreamer, gst_element_class_set_static_metadata)                                                                \
    X(gstreamer, gst_element_class_add_pad_template)                                                                   \
    X(gstreamer, gst_pad_template_new)                                                                                 \
    X(gstreamer, gst_caps_from_string)                                                                                 \
    X(gstreamer, gst_element_get_factory)                                                                              \
    X(gstreamer, gst_element_factory_get_metadata)                                                                     \
    X(gstreamer, gst_pad_add_probe)                                                                                    \
    X(gstreamer, gst_event_parse_caps)                                                                                 \
    X(gstreamer, gst_caps_get_size)                                                                                    \
    X(gstreamer, gst_caps_get_structure)                                                                               \
    X(gstreamer, gst_structure_get_name)                                                                               \
    X(gstreamer, gst_structure_get_int)                                                                                \
    X(gstreamer, gst_structure_get_string)                                                                             \
    X(gstreamer, gst_structure_get_value)                                                                              \
    X(gstreamer, gst_buffer_get_type)                                                                                  \
    X(gstreamer, gst_buffer_map)                                                                                       \
    X(gstreamer, gst_buffer_unmap)                                                                                     \
    X(gstreamer, gst_buffer_list_length)                                                                               \
    X(gstreamer, gst_buffer_list_get)                                                                                  \
    X(gstreamer, gst_util_set_object_arg)                                                                              \
    X(gstreamer, gst_int_range_get_type)                                                                               \
    X(gstreamer, gst_fraction_get_type)                                                                                \
    X(gstreamer, gst_caps_new_simple)                                                                                  \
    X(gstreamer, gst_bin_new)                                                                                          \
    X(gstreamer, gst_bin_add)                                                                                          \
    X(gstreamer, gst_bin_add_many)                                                                                     \
    X(gstreamer, gst_element_link)                                                                                     \
    X(gstreamer, gst_element_link_many)                                                                                \
    X(gstreamer, gst_element_get_static_pad)                                                                           \
    X(gstreamer, gst_element_add_pad)                                                                                  \
    X(gstreamer, gst_ghost_pad_new)                                                                                    \
    X(gstreamer, gst_element_get_bus)                                                                                  \
    X(gstreamer, gst_element_set_state)                                                                                \
    X(gstreamer, gst_bus_pop)                                                                                          \
    X(gstreamer, gst_bus_set_sync_handler)                                                                             \
    X(gstreamer, gst_element_seek_simple)                                                                              \
    X(gstreamer, gst_message_parse_error)                                                                              \
    X(gstreamer, gst_sample_get_caps)                                                                                  \
    X(gstreamer, gst_sample_get_buffer)                                                                                \
    X(gstapp, gst_app_sink_set_callbacks)                                                                              \
    X(gstapp, gst_app_sink_pull_sample)                                                                                \
    X(gstapp, gst_app_sink_pull_preroll)                                                                               \
    X(gstvideo, gst_video_info_from_caps)                                                                              \
    X(gstvideo, gst_video_frame_map)                                                                                   \
    X(gstvideo, gst_video_frame_unmap)                                                                                 \
    X(gstvideo, gst_video_decoder_get_type)                                                                            \
    X(gstvideo, gst_video_decoder_set_packetized)                                                                      \
    X(gstvideo, gst_video_decoder_set_output_state)                                                                    \
    X(gstvideo, gst_video_decoder_negotiate)                                                                           \
    X(gstvideo, gst_video_decoder_allocate_output_frame)                                                               \
    X(gstvideo, gst_video_decoder_finish_frame)                                                                        \
    X(gstvideo, gst_video_decoder_drop_frame)                                                                          \
    X(gstvideo, gst_video_decoder_get_frame)                                                                           \
    X(gstvideo, gst_video_codec_frame_unref)                                                                           \
    X(gstvideo, gst_video_codec_state_ref)                                                                             \
    X(gstvideo, gst_video_codec_state_unref)

// A singleton with no public constructor, copy or destructor: the only way in is instance(), which
// hands out a const reference, so the pointers are filled once in the constructor and only read
// afterwards. Callers in other files reach it through a small helper and then call each function
// by its own name, as in gst().gst_buffer_map(...).
class GStreamerLibrary final {
public:
    // Loads the libraries on the first call, from any thread; later calls
    // return the same object. When a library or a function is missing, that
    // is said once, as an installation fault, and loaded() is false.
    static const GStreamerLibrary &instance();

    // False when any library or any listed function was missing. Nothing guards the pointers
    // themselves, so every caller must check this before calling through them;
    // registerH26xDecoder, for one, tests it first and registers nothing when it is false.
    bool loaded() const { return loaded_; }

// Each entry becomes a member holding a pointer of exactly the type of the global function, taken
// by decltype from its declaration in the GStreamer headers. decltype is not evaluated, so naming
// ::name here creates no reference to the symbol and needs no link to the library. Inside the
// class the member hides the global of the same name.
#define JIYU_GSTREAMER_POINTER(library, name) decltype(&::name) name = nullptr;
    // One pointer per entry of the list, all null until the constructor resolves them. If a
    // library fails to load, the constructor returns before resolving anything and every pointer
    // stays null; if only a symbol is missing, the others may already be set, but loaded() is
    // still false.
    JIYU_GSTREAMER_FUNCTIONS(JIYU_GSTREAMER_POINTER)
#undef JIYU_GSTREAMER_POINTER

private:
    // Private, so that only instance() constructs the object; all loading and symbol resolution
    // happens here, on whichever thread calls instance() first.
    GStreamerLibrary();
    // Private and defaulted: no caller can delete the static instance, and its destruction at exit
    // frees nothing of its own.
    ~GStreamerLibrary() = default;
    // Copies are refused, so the pointers exist only in the one static object and every caller
    // sees the same loaded() answer.
    GStreamerLibrary(const GStreamerLibrary &) = delete;
    GStreamerLibrary &operator=(const GStreamerLibrary &) = delete;

    // Written only at the very end of a constructor in which every library loaded and every symbol
    // resolved, and never changed afterwards.
    bool loaded_ = false;
};

} // namespace jiyu::preview

#pragma once

// FFmpeg's libavcodec and libavutil, loaded on first use rather than linked:
// linked, they and their hundred-odd dependent libraries would be loaded and
// relocated before the window's first frame. The verifier decodes a movie's
// first picture with them and the preview's H.264/HEVC element plays the
// movie with them: one table of functions for both. The sonames are those of
// the major versions whose ABI the headers describe; scripts/deps.sh installs
// the packages that hold them.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
}

#include <string>

namespace jiyu::codec {

class AvCodecLibrary final {
public:
    // Loaded once, on the first call, from whichever thread makes it.
    static const AvCodecLibrary &instance();

    bool loaded() const { return loaded_; }
    // When not loaded: the soname that could not be loaded (an installation
    // fault: its package is missing), else empty.
    const std::string &missingLibrary() const { return missingLibrary_; }
    // When not loaded: what the dynamic loader said about the library or the
    // function it lacks.
    const std::string &loaderError() const { return loaderError_; }

    decltype(&avcodec_find_decoder) findDecoder = nullptr;
    decltype(&avcodec_alloc_context3) allocContext = nullptr;
    decltype(&avcodec_free_context) freeContext = nullptr;
    decltype(&avcodec_open2) open = nullptr;
    decltype(&avcodec_send_packet) sendPacket = nullptr;
    decltype(&avcodec_receive_frame) receiveFrame = nullptr;
    decltype(&avcodec_flush_buffers) flushBuffers = nullptr;
    decltype(&av_packet_alloc) packetAlloc = nullptr;
    decltype(&av_packet_free) packetFree = nullptr;
    decltype(&av_new_packet) newPacket = nullptr;
    decltype(&av_packet_unref) packetUnref = nullptr;
    decltype(&av_frame_alloc) frameAlloc = nullptr;
    decltype(&av_frame_free) frameFree = nullptr;
    decltype(&av_frame_unref) frameUnref = nullptr;
    decltype(&av_mallocz) mallocz = nullptr;
    decltype(&av_strerror) strerror = nullptr;

    AvCodecLibrary(const AvCodecLibrary &) = delete;
    AvCodecLibrary &operator=(const AvCodecLibrary &) = delete;

private:
    AvCodecLibrary();
    ~AvCodecLibrary() = default;

    bool loaded_ = false;
    std::string missingLibrary_;
    std::string loaderError_;
};

} // namespace jiyu::codec

/*
 * Loads libavutil, then libavcodec, once per process and fills the public function table from
 * them. The first library that fails to load stops the constructor, with its soname and the
 * loader's message recorded. When a function is missing, only the loader's message is kept and
 * loaded() stays false.
 */
#include "avcodeclibrary.h"

#include "posix/sharedlibrary.h"

namespace jiyu::codec {

const AvCodecLibrary &AvCodecLibrary::instance()
{
    // A function-local static is initialised once even under concurrent first calls; later callers
    // wait for it and then share the result.
    static const AvCodecLibrary library;
    return library;
}

AvCodecLibrary::AvCodecLibrary()
{
    // The soname ends with the header's major version: major 58 gives "libavutil.so.58".
    const std::string avutilName = "libavutil.so." + std::to_string(LIBAVUTIL_VERSION_MAJOR);
    const std::string avcodecName = "libavcodec.so." + std::to_string(LIBAVCODEC_VERSION_MAJOR);
    // The handles may go out of scope: the loader keeps both libraries for
    // the life of the process.
    const posix::SharedLibrary avutil(avutilName.c_str());
    if (!avutil.loaded()) {
        missingLibrary_ = avutilName;
        loaderError_ = posix::SharedLibrary::lastError();
        return;
    }
    const posix::SharedLibrary avcodec(avcodecName.c_str());
    if (!avcodec.loaded()) {
        missingLibrary_ = avcodecName;
        loaderError_ = posix::SharedLibrary::lastError();
        return;
    }
    // The && chain stops at the first missing symbol, so the pointers after it stay null and
    // missingLibrary_ stays empty.
    loaded_ = avcodec.resolve(findDecoder, "avcodec_find_decoder")
        && avcodec.resolve(allocContext, "avcodec_alloc_context3")
        && avcodec.resolve(freeContext, "avcodec_free_context") && avcodec.resolve(open, "avcodec_open2")
        && avcodec.resolve(sendPacket, "avcodec_send_packet") && avcodec.resolve(receiveFrame, "avcodec_receive_frame")
        && avcodec.resolve(flushBuffers, "avcodec_flush_buffers") && avcodec.resolve(packetAlloc, "av_packet_alloc")
        && avcodec.resolve(packetFree, "av_packet_free") && avcodec.resolve(newPacket, "av_new_packet")
        && avcodec.resolve(packetUnref, "av_packet_unref") && avutil.resolve(frameAlloc, "av_frame_alloc")
        && avutil.resolve(frameFree, "av_frame_free") && avutil.resolve(frameUnref, "av_frame_unref")
        && avutil.resolve(mallocz, "av_mallocz") && avutil.resolve(strerror, "av_strerror");
    if (!loaded_)
        loaderError_ = posix::SharedLibrary::lastError();
}

} // namespace jiyu::codec

#pragma once

namespace jiyu::preview {

// The name of the preview's own H.264 and HEVC decoder element.
inline constexpr char kH26xDecoderName[] = "jiyuh26xdec";

// Registers, once, a GStreamer video decoder for H.264 and HEVC, ranked above
// every other, that decodes with the libavcodec the verifier loads anyway.
// GStreamer's own wrapper of FFmpeg (gst-libav) links libavformat and
// libavfilter too, and through them some seventy more libraries (speech
// voices, network protocols, GPU filters): about 17 MB resident that a Live
// Photo's movie never uses. Movies in other formats still go to whichever
// decoder GStreamer has for them.
//
// Call after GStreamer is started. False when libavcodec, or a decoder for
// either format, is missing; GStreamer's decoders then serve.
bool registerH26xDecoder();

} // namespace jiyu::preview

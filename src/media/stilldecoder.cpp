#include "stilldecoder.h"

#include <QLoggingCategory>

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstdio>

// jpeglib.h needs size_t and FILE declared before it.
#include <jerror.h>
#include <jpeglib.h>

Q_LOGGING_CATEGORY(lcStillDecoder, "jiyu.media.stilldecoder", QtInfoMsg)

namespace jiyu::media {

namespace {

// libjpeg reports errors through callbacks that must not return; they jump
// back to the setjmp of the step under way. Each step below keeps only plain
// locals so that the jump skips no destructor.
struct ErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    int code = 0; // the message that ended the decode
    bool tooManyScans = false;
};

[[noreturn]] void errorExit(j_common_ptr cinfo)
{
    auto *err = reinterpret_cast<ErrorManager *>(cinfo->err);
    err->code = err->pub.msg_code;
    std::longjmp(err->jump, 1);
}

// Warnings (level -1) about the data end the decode at once: a still whose
// entropy data is corrupt or cut short would otherwise come back with grey
// or smeared blocks, and the pair would pass for good. Only the warnings that
// say nothing about the picture's data are let through.
void emitMessage(j_common_ptr cinfo, int level)
{
    if (level >= 0)
        return;
    const int code = cinfo->err->msg_code;
    if (code == JWRN_JFIF_MAJOR || code == JWRN_ADOBE_XFORM)
        return;
    errorExit(cinfo);
}

// Called by libjpeg as it consumes input: stops a still with more scans than
// any encoder writes before it costs a pass over its coefficients for each.
void progressMonitor(j_common_ptr cinfo)
{
    auto *d = reinterpret_cast<j_decompress_ptr>(cinfo);
    if (d->input_scan_number > maxStillScans) {
        reinterpret_cast<ErrorManager *>(cinfo->err)->tooManyScans = true;
        errorExit(cinfo);
    }
}

// Nothing goes to stderr; the reason is logged by the caller.
void outputMessage(j_common_ptr) {}

// Feeds libjpeg from a ByteSource in blocks, so that a still of any size is
// read without holding the file in memory.
struct SourceManager {
    jpeg_source_mgr pub;
    ByteSource *source = nullptr;
    std::uint64_t position = 0; // of the next block
    std::array<JOCTET, 64 * 1024> buffer;
};

void initSource(j_decompress_ptr) {}

boolean fillInputBuffer(j_decompress_ptr cinfo)
{
    auto *src = reinterpret_cast<SourceManager *>(cinfo->src);
    const std::size_t got = src->source->readAt(src->position, src->buffer.data(), src->buffer.size());
    if (got == 0) {
        // The file ends (or the read was cancelled) before the decoder is
        // done: the still is cut short, which the warning turns into a failure.
        WARNMS(cinfo, JWRN_JPEG_EOF);
        static const JOCTET eoi[2] = {0xFF, JPEG_EOI};
        src->pub.next_input_byte = eoi;
        src->pub.bytes_in_buffer = 2;
        return TRUE;
    }
    src->position += got;
    src->pub.next_input_byte = src->buffer.data();
    src->pub.bytes_in_buffer = got;
    return TRUE;
}

void skipInputData(j_decompress_ptr cinfo, long count)
{
    auto *src = reinterpret_cast<SourceManager *>(cinfo->src);
    if (count <= 0)
        return;
    const auto n = static_cast<std::uint64_t>(count);
    if (n <= src->pub.bytes_in_buffer) {
        src->pub.next_input_byte += n;
        src->pub.bytes_in_buffer -= static_cast<std::size_t>(n);
        return;
    }
    // Past the block: the next fill starts there (and finds the end of the
    // file if the skip runs past it).
    src->position += n - src->pub.bytes_in_buffer;
    src->pub.bytes_in_buffer = 0;
}

void termSource(j_decompress_ptr) {}

bool readHeader(jpeg_decompress_struct *cinfo, ErrorManager *err)
{
    if (setjmp(err->jump))
        return false;
    return jpeg_read_header(cinfo, TRUE) == JPEG_HEADER_OK;
}

bool startDecompress(jpeg_decompress_struct *cinfo, ErrorManager *err)
{
    if (setjmp(err->jump))
        return false;
    return jpeg_start_decompress(cinfo) != FALSE;
}

// Reads every output line into `bits`, then lets the decoder read on to the
// end of the last scan and the EOI marker.
bool readAllLines(jpeg_decompress_struct *cinfo, ErrorManager *err, unsigned char *bits, std::size_t bytesPerLine,
                  unsigned char *cmykRow)
{
    if (setjmp(err->jump))
        return false;
    while (cinfo->output_scanline < cinfo->output_height) {
        unsigned char *line = bits + cinfo->output_scanline * bytesPerLine;
        JSAMPROW row = cmykRow ? cmykRow : line;
        if (jpeg_read_scanlines(cinfo, &row, 1) != 1)
            return false;
        if (cmykRow) {
            // Adobe writes CMYK inverted; others write it plain.
            const bool inverted = cinfo->saw_Adobe_marker;
            auto *out = reinterpret_cast<std::uint32_t *>(line);
            for (JDIMENSION x = 0; x < cinfo->output_width; ++x) {
                const unsigned char *p = cmykRow + x * 4;
                unsigned c = p[0], m = p[1], y = p[2], k = p[3];
                if (!inverted) {
                    c = 255 - c;
                    m = 255 - m;
                    y = 255 - y;
                    k = 255 - k;
                }
                out[x] = 0xFF000000u | (c * k / 255) << 16 | (m * k / 255) << 8 | (y * k / 255);
            }
        }
    }
    return jpeg_finish_decompress(cinfo) != FALSE;
}

// What the decoder's whole-image coefficient buffer takes: 64 coefficients of
// 2 bytes per block, each component padded to whole MCUs.
std::uint64_t coefficientBytes(const jpeg_decompress_struct &cinfo)
{
    std::uint64_t total = 0;
    for (int i = 0; i < cinfo.num_components; ++i) {
        const jpeg_component_info &c = cinfo.comp_info[i];
        if (c.h_samp_factor <= 0 || c.v_samp_factor <= 0 || cinfo.max_h_samp_factor <= 0
            || cinfo.max_v_samp_factor <= 0)
            return ~std::uint64_t{0};
        const auto blocks = [](std::uint64_t size, std::uint64_t samp, std::uint64_t maxSamp) {
            const std::uint64_t b = (size * samp + maxSamp * 8 - 1) / (maxSamp * 8);
            return (b + samp - 1) / samp * samp;
        };
        total += blocks(cinfo.image_width, static_cast<std::uint64_t>(c.h_samp_factor),
                        static_cast<std::uint64_t>(cinfo.max_h_samp_factor))
            * blocks(cinfo.image_height, static_cast<std::uint64_t>(c.v_samp_factor),
                     static_cast<std::uint64_t>(cinfo.max_v_samp_factor))
            * 64 * 2;
    }
    return total;
}

// Owns the decompressor for the steps above, and releases all it holds.
struct Decompressor {
    jpeg_decompress_struct cinfo{};
    ErrorManager err{};
    SourceManager src{};
    jpeg_progress_mgr progress{};

    explicit Decompressor(ByteSource &source)
    {
        cinfo.err = jpeg_std_error(&err.pub);
        err.pub.error_exit = errorExit;
        err.pub.emit_message = emitMessage;
        err.pub.output_message = outputMessage;
        jpeg_create_decompress(&cinfo);
        // The decoder's own ceiling on what it allocates, under the check of
        // the declared size: whatever that check misses cannot grow past it.
        cinfo.mem->max_memory_to_use = static_cast<long>(stillMemoryBudget + 32 * 1024 * 1024);
        src.source = &source;
        src.pub.init_source = initSource;
        src.pub.fill_input_buffer = fillInputBuffer;
        src.pub.skip_input_data = skipInputData;
        src.pub.resync_to_restart = jpeg_resync_to_restart;
        src.pub.term_source = termSource;
        cinfo.src = &src.pub;
        progress.progress_monitor = progressMonitor;
        cinfo.progress = &progress;
    }
    ~Decompressor() { jpeg_destroy_decompress(&cinfo); }
    Decompressor(const Decompressor &) = delete;
    Decompressor &operator=(const Decompressor &) = delete;

    const char *message()
    {
        static thread_local char text[JMSG_LENGTH_MAX];
        err.pub.msg_code = err.code;
        err.pub.format_message(reinterpret_cast<j_common_ptr>(&cinfo), text);
        return text;
    }
};

// Whether the declared size, or what decoding it would hold in memory, is
// beyond the bounds; said in the log when it is.
bool tooLargeToDecode(jpeg_decompress_struct &cinfo)
{
    const std::uint64_t pixels = std::uint64_t{cinfo.image_width} * cinfo.image_height;
    if (cinfo.image_width > maxStillSide || cinfo.image_height > maxStillSide || pixels > maxStillPixels) {
        qCDebug(lcStillDecoder) << "refused: declared" << cinfo.image_width << "x" << cinfo.image_height;
        return true;
    }
    // A single-scan still is decoded a band of lines at a time; one with
    // several scans (progressive above all) keeps all its coefficients.
    if (jpeg_has_multiple_scans(&cinfo) && coefficientBytes(cinfo) > stillMemoryBudget) {
        qCDebug(lcStillDecoder) << "refused: multi-scan" << cinfo.image_width << "x" << cinfo.image_height << "needs"
                                << coefficientBytes(cinfo) << "bytes";
        return true;
    }
    return false;
}

// Sets the colour space the decoder delivers and returns the picture format
// that holds it: grey stays grey, CMYK and YCCK come as CMYK (readAllLines
// converts them), everything else as 32-bit RGB.
QImage::Format chooseOutput(jpeg_decompress_struct &cinfo)
{
    switch (cinfo.jpeg_color_space) {
    case JCS_GRAYSCALE: cinfo.out_color_space = JCS_GRAYSCALE; return QImage::Format_Grayscale8;
    case JCS_CMYK:
    case JCS_YCCK: cinfo.out_color_space = JCS_CMYK; return QImage::Format_RGB32;
    default:
        // RGB32 is 0xffRRGGBB in native byte order.
        cinfo.out_color_space = Q_BYTE_ORDER == Q_LITTLE_ENDIAN ? JCS_EXT_BGRA : JCS_EXT_ARGB;
        return QImage::Format_RGB32;
    }
}

} // namespace

int stillScaleEighths(int width, int height, int orientation, QSize box)
{
    if (width <= 0 || height <= 0)
        return 8;
    const bool turned = orientation >= 5 && orientation <= 8;
    const double w = turned ? height : width;
    const double h = turned ? width : height;
    const double fit = std::min({box.width() / w, box.height() / h, 1.0});
    for (int n = 1; n < 8; ++n)
        if (n / 8.0 >= fit)
            return n;
    return 8;
}

DecodedStill decodeStill(ByteSource &source, int orientation, QSize box)
{
    DecodedStill out;
    auto d = std::make_unique<Decompressor>(source);
    jpeg_decompress_struct &cinfo = d->cinfo;

    if (!readHeader(&cinfo, &d->err)) {
        qCDebug(lcStillDecoder) << "header:" << d->message();
        return out;
    }
    if (cinfo.image_width == 0 || cinfo.image_height == 0)
        return out;
    if (tooLargeToDecode(cinfo)) {
        out.result = StillDecodeResult::tooLarge;
        return out;
    }

    out.scaleEighths =
        stillScaleEighths(static_cast<int>(cinfo.image_width), static_cast<int>(cinfo.image_height), orientation, box);
    cinfo.scale_num = static_cast<unsigned>(out.scaleEighths);
    cinfo.scale_denom = 8;
    const QImage::Format format = chooseOutput(cinfo);
    const bool cmyk = cinfo.out_color_space == JCS_CMYK;

    if (!startDecompress(&cinfo, &d->err)) {
        out.result = d->err.tooManyScans ? StillDecodeResult::tooLarge : StillDecodeResult::undecodable;
        qCDebug(lcStillDecoder) << "start:" << (d->err.tooManyScans ? "too many scans" : d->message());
        return out;
    }
    QImage image(static_cast<int>(cinfo.output_width), static_cast<int>(cinfo.output_height), format);
    if (image.isNull()) {
        out.result = StillDecodeResult::tooLarge;
        return out;
    }
    std::vector<unsigned char> cmykRow(cmyk ? std::size_t{cinfo.output_width} * 4 : 0);
    if (!readAllLines(&cinfo, &d->err, image.bits(), static_cast<std::size_t>(image.bytesPerLine()),
                      cmyk ? cmykRow.data() : nullptr)) {
        if (d->err.tooManyScans)
            out.result = StillDecodeResult::tooLarge;
        qCDebug(lcStillDecoder) << "decode:" << (d->err.tooManyScans ? "too many scans" : d->message());
        return out;
    }
    out.result = StillDecodeResult::ok;
    out.image = std::move(image);
    return out;
}

} // namespace jiyu::media

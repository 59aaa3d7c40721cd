#include "PelorinMedia/Reading/JpegProof.h"

#include <csetjmp>
#include <cstdio>
#include <memory>

#include <jpeglib.h>
#include <jerror.h>

namespace pelorin::reading {

namespace {

struct JpegProofError {
    jpeg_error_mgr manager;
    std::jmp_buf exit;
    bool rowsMissing = false;
};

[[noreturn]] void jpegProofExit(j_common_ptr info) {
    std::longjmp(reinterpret_cast<JpegProofError*>(info->err)->exit, 1);
}

void jpegMessage(j_common_ptr info, int level) {
    // Of the warnings only one means rows are missing: the coded data ended
    // (or hit a marker) while a row still needed it. A file that merely
    // lacks its end-of-image marker has every row and only warns of the end.
    if (level < 0 && info->err->msg_code == JWRN_HIT_MARKER)
        reinterpret_cast<JpegProofError*>(info->err)->rowsMissing = true;
}

/// Kept apart from its callers so that no object with a destructor lives in a
/// frame the error exit jumps over. Reads from `stream` when given, else from
/// the bytes.
bool jpegDecodeRows(jpeg_decompress_struct& info, JpegProofError& error, std::FILE* stream,
                    const unsigned char* data, size_t size) {
    if (setjmp(error.exit) != 0) return false;
    jpeg_create_decompress(&info);
    if (stream)
        jpeg_stdio_src(&info, stream);
    else
        jpeg_mem_src(&info, data, static_cast<unsigned long>(size));
    if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK) return false;
    info.scale_num = 1;
    info.scale_denom = 8;
    info.dct_method = JDCT_IFAST;
    info.do_fancy_upsampling = FALSE;
    if (!jpeg_start_decompress(&info)) return false;
    const size_t rowBytes = size_t(info.output_width) * size_t(info.output_components);
    JSAMPARRAY row = (*info.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&info), JPOOL_IMAGE,
                                                JDIMENSION(rowBytes), 1);
    while (info.output_scanline < info.output_height)
        if (jpeg_read_scanlines(&info, row, 1) != 1) return false;
    jpeg_finish_decompress(&info);
    return !error.rowsMissing;
}

bool jpegDecodes(std::FILE* stream, const unsigned char* data, size_t size) {
    jpeg_decompress_struct info{};
    JpegProofError error;
    info.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = jpegProofExit;
    error.manager.emit_message = jpegMessage;
    const bool decodes = jpegDecodeRows(info, error, stream, data, size);
    jpeg_destroy_decompress(&info);
    return decodes;
}

} // namespace

bool jpegDecodesBuffer(const unsigned char* data, size_t size) {
    return size > 0 && jpegDecodes(nullptr, data, size);
}

bool jpegDecodesFile(const std::filesystem::path& file) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> stream(std::fopen(file.c_str(), "rb"), std::fclose);
    return stream && jpegDecodes(stream.get(), nullptr, 0);
}

} // namespace pelorin::reading

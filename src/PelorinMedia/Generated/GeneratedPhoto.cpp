/*
 * Draws a seeded scene with Cairo into 32-bit pixel memory and can turn the result into a JPEG
 * with libjpeg. Control runs from writeJPEG through jpegData and makeImage down to drawInto, which
 * wraps the pixel buffer in a Cairo surface and lets the scene code draw through a canvas adapter.
 * The pixels then come back up, are encoded in memory and are written out last. Failures travel
 * upwards as false or an empty optional until writeJPEG turns them into an exception.
 */
#include "PelorinMedia/Generated/GeneratedPhoto.h"

#include "Platform/Files/FileWrites.h"
#include "PelorinMedia/Generated/GeneratedSceneDrawing.h"

#include <cairo.h>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <jpeglib.h>

namespace pelorin {
namespace {

// Cairo's image surfaces cannot exceed this in either direction.
constexpr std::int64_t maxSide = 32767;

// The limits also make the later narrowing of width and height to int lossless.
bool drawableSize(std::int64_t width, std::int64_t height) {
    return width >= 1 && height >= 1 && width <= maxSide && height <= maxSide;
}

// Borrows the Cairo context, which must outlive the canvas. Cairo's current path is not part of
// its saved state, so each drawing method has to use up or clear the path it builds; a leftover
// would be joined to the next shape.
class CairoSceneCanvas final : public SceneCanvas {
public:
    CairoSceneCanvas(cairo_t* cr, double height) : cr_(cr) {
        // Scenes draw with y growing upwards from the bottom edge.
        cairo_translate(cr_, 0, height);
        // The newest transform reaches a point first, so y is negated and then moved down by the
        // height: with height 100, scene y 30 lands at 70 from the top. In the opposite order the
        // scene would fall outside the surface.
        cairo_scale(cr_, 1, -1);
    }

    void saveState() override { cairo_save(cr_); }
    void restoreState() override { cairo_restore(cr_); }
    // A clip only ever narrows the one in force; restoreState is the way back to a wider one.
    void clipToRect(double x, double y, double width, double height) override {
        cairo_rectangle(cr_, x, y, width, height);
        cairo_clip(cr_);
    }
    void translate(double dx, double dy) override { cairo_translate(cr_, dx, dy); }
    void rotate(double radians) override { cairo_rotate(cr_, radians); }

    void linearGradient(ScenePoint from, SceneColor fromColor, ScenePoint to, SceneColor toColor) override {
        cairo_pattern_t* pattern = cairo_pattern_create_linear(from.x, from.y, to.x, to.y);
        addStop(pattern, 0, fromColor);
        addStop(pattern, 1, toColor);
        paint(pattern);
    }

    void radialGradient(ScenePoint centre, double innerRadius, SceneColor innerColor, double outerRadius,
                        SceneColor outerColor) override {
        cairo_pattern_t* pattern =
            cairo_pattern_create_radial(centre.x, centre.y, innerRadius, centre.x, centre.y, outerRadius);
        addStop(pattern, 0, innerColor);
        addStop(pattern, 1, outerColor);
        paint(pattern);
    }

    void fillPolygon(const std::vector<ScenePoint>& points, SceneColor color) override {
        // front() on an empty vector would be undefined.
        if (points.empty()) return;
        cairo_move_to(cr_, points.front().x, points.front().y);
        for (std::size_t i = 1; i < points.size(); ++i) cairo_line_to(cr_, points[i].x, points[i].y);
        cairo_close_path(cr_);
        // With the winding rule, parts that a polygon covers twice in the same direction stay
        // filled; even-odd would leave holes there.
        cairo_set_fill_rule(cr_, CAIRO_FILL_RULE_WINDING);
        fill(color);
    }

    void fillRect(double x, double y, double width, double height, SceneColor color) override {
        cairo_rectangle(cr_, x, y, width, height);
        fill(color);
    }

    void fillEllipse(double x, double y, double width, double height, SceneColor color) override {
        // A zero scale cannot be inverted and would put the context into a lasting error state, so
        // that drawInto would reject the whole picture.
        if (width <= 0 || height <= 0) return;
        cairo_save(cr_);
        cairo_translate(cr_, x + width / 2, y + height / 2);
        cairo_scale(cr_, width / 2, height / 2);
        // Without this, an existing current point would be joined to the start of the arc by a
        // line.
        cairo_new_path(cr_);
        cairo_arc(cr_, 0, 0, 1, 0, 2 * 3.14159265358979323846);
        cairo_restore(cr_); // the path keeps its shape; the fill uses the outer matrix
        fill(color);
    }

    void strokeLine(ScenePoint from, ScenePoint to, double lineWidth, SceneColor color) override {
        cairo_move_to(cr_, from.x, from.y);
        cairo_line_to(cr_, to.x, to.y);
        stroke(lineWidth, CAIRO_LINE_CAP_BUTT, color);
    }

    void strokeQuadCurve(ScenePoint from, ScenePoint control, ScenePoint to, double lineWidth,
                         SceneColor color) override {
        // Cairo has only cubic curves; this cubic traces the same quadratic.
        const ScenePoint c1{from.x + 2.0 / 3.0 * (control.x - from.x), from.y + 2.0 / 3.0 * (control.y - from.y)};
        // Each inner control point lies two thirds of the way from its end to the quadratic's
        // control point: from (0,0) by (30,60) to (60,0) gives (20,40) and (40,40).
        const ScenePoint c2{to.x + 2.0 / 3.0 * (control.x - to.x), to.y + 2.0 / 3.0 * (control.y - to.y)};
        cairo_move_to(cr_, from.x, from.y);
        cairo_curve_to(cr_, c1.x, c1.y, c2.x, c2.y, to.x, to.y);
        stroke(lineWidth, CAIRO_LINE_CAP_ROUND, color);
    }

    void drawText(const std::string& text, double fontSize, ScenePoint origin, SceneColor color) override {
        cairo_save(cr_);
        cairo_translate(cr_, origin.x, origin.y);
        cairo_scale(cr_, 1, -1); // glyphs stand upright again
        cairo_select_font_face(cr_, "Helvetica", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
        cairo_set_font_size(cr_, fontSize);
        // Fixed rendering options keep the text independent of desktop settings.
        cairo_font_options_t* options = cairo_font_options_create();
        cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
        cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
        cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
        cairo_set_font_options(cr_, options);
        cairo_font_options_destroy(options);
        setColor(color);
        cairo_move_to(cr_, 0, 0);
        cairo_show_text(cr_, text.c_str());
        // Showing text leaves a current point behind the last glyph, which cairo_restore would not
        // remove.
        cairo_new_path(cr_);
        cairo_restore(cr_);
    }

private:
    static void addStop(cairo_pattern_t* pattern, double offset, SceneColor c) {
        cairo_pattern_add_color_stop_rgba(pattern, offset, c.red, c.green, c.blue, c.alpha);
    }
    // Paints the whole clip area, but without extension the pattern is transparent beyond its two
    // ends, so what was drawn there stays. The context keeps its own reference to the pattern, so
    // ours can be dropped here.
    void paint(cairo_pattern_t* pattern) {
        cairo_pattern_set_extend(pattern, CAIRO_EXTEND_NONE);
        cairo_set_source(cr_, pattern);
        cairo_paint(cr_);
        cairo_pattern_destroy(pattern);
    }
    void setColor(SceneColor c) { cairo_set_source_rgba(cr_, c.red, c.green, c.blue, c.alpha); }
    void fill(SceneColor color) {
        setColor(color);
        cairo_fill(cr_);
    }
    // Saving and restoring keeps the line width and cap from leaking into later drawing.
    void stroke(double lineWidth, cairo_line_cap_t cap, SceneColor color) {
        cairo_save(cr_);
        cairo_set_line_width(cr_, lineWidth);
        cairo_set_line_cap(cr_, cap);
        setColor(color);
        cairo_stroke(cr_);
        cairo_restore(cr_);
    }

    cairo_t* cr_;
};

// libjpeg reports fatal errors through a callback that must not return.
struct JpegErrorManager {
    // Must stay the first member: jpegErrorExit casts libjpeg's pointer to it back to the whole
    // structure.
    jpeg_error_mgr base;
    std::jmp_buf jump;
};

[[noreturn]] void jpegErrorExit(j_common_ptr info) {
    std::longjmp(reinterpret_cast<JpegErrorManager*>(info->err)->jump, 1);
}

// Replaces libjpeg's default of printing messages to stderr.
void jpegSilence(j_common_ptr) {}

// Only plain C objects live in this frame, so leaving it through longjmp
// skips no destructor. On success the caller frees *out with free().
bool encodeJPEG(const std::uint8_t* bgrx, std::size_t rowBytes, int width, int height, int quality,
                unsigned char** out, unsigned long* outSize) {
    jpeg_compress_struct info;
    JpegErrorManager errors;
    // The handlers have to be in place before jpeg_create_compress, which can already report an
    // error.
    info.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = jpegErrorExit;
    errors.base.output_message = jpegSilence;
    *out = nullptr;
    *outSize = 0;
    // Returns 0 when first called and 1 when jpegErrorExit jumps back here.
    if (setjmp(errors.jump) != 0) {
        jpeg_destroy_compress(&info);
        std::free(*out);
        *out = nullptr;
        return false;
    }
    jpeg_create_compress(&info);
    jpeg_mem_dest(&info, out, outSize);
    info.image_width = static_cast<JDIMENSION>(width);
    info.image_height = static_cast<JDIMENSION>(height);
    info.input_components = 4;
    // This libjpeg-turbo format takes Cairo's rows as they lie in little-endian memory and ignores
    // the fourth byte. It has to be set before jpeg_set_defaults, which derives the file's colour
    // space from it.
    info.in_color_space = JCS_EXT_BGRX;
    jpeg_set_defaults(&info);
    // Comes after the defaults, which would otherwise reset the quality; TRUE keeps the
    // quantisation values within baseline JPEG's 8 bits.
    jpeg_set_quality(&info, quality, TRUE);
    jpeg_start_compress(&info, TRUE);
    // jpeg_write_scanlines advances next_scanline itself, which ends the loop.
    while (info.next_scanline < info.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(bgrx + static_cast<std::size_t>(info.next_scanline) * rowBytes);
        jpeg_write_scanlines(&info, &row, 1);
    }
    // Flushes the remaining data and stores the final buffer and length through out and outSize,
    // so neither is meaningful earlier.
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    return true;
}

} // namespace

GeneratedScene GeneratedPhoto::sceneFor(std::int64_t seed) { return generatedSceneForSeed(seed); }

bool GeneratedPhoto::drawInto(std::uint8_t* bgrx, std::size_t rowBytes, std::int64_t seed, std::int64_t width,
                              std::int64_t height, double phase, const std::optional<GeneratedCaption>& caption) {
    // The buffer must hold rowBytes times height bytes. Rows may be padded, but only to whole
    // pixels: a width of 5 needs at least 20 bytes, 22 is refused and 24 is accepted.
    if (!drawableSize(width, height) || rowBytes % 4 != 0 || rowBytes < static_cast<std::size_t>(width) * 4 ||
        rowBytes > static_cast<std::size_t>(INT32_MAX))
        return false;
    // Gives undrawn areas a black ground and clears row padding, so no earlier buffer content
    // shows through. It runs before Cairo takes over the memory.
    std::memset(bgrx, 0, rowBytes * static_cast<std::size_t>(height));
    cairo_surface_t* surface = cairo_image_surface_create_for_data(
        bgrx, CAIRO_FORMAT_RGB24, static_cast<int>(width), static_cast<int>(height), static_cast<int>(rowBytes));
    // Cairo reports failure through an error surface rather than null, and that surface may be
    // destroyed like any other.
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        return false;
    }
    cairo_t* cr = cairo_create(surface);
    bool drawn = cairo_status(cr) == CAIRO_STATUS_SUCCESS;
    if (drawn) {
        CairoSceneCanvas canvas(cr, static_cast<double>(height));
        drawGeneratedPicture(canvas, seed, static_cast<double>(width), static_cast<double>(height), phase, caption);
        cairo_surface_flush(surface);
        // A context keeps its first error and ignores later drawing, so this one check covers
        // every call the scene made.
        drawn = cairo_status(cr) == CAIRO_STATUS_SUCCESS;
    }
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
    if (!drawn) return false;
    // The unused byte is left to the rasteriser; pin it so equal pictures are
    // equal byte for byte.
    for (std::int64_t y = 0; y < height; ++y) {
        std::uint8_t* row = bgrx + static_cast<std::size_t>(y) * rowBytes;
        for (std::int64_t x = 0; x < width; ++x) row[x * 4 + 3] = 255;
    }
    return true;
}

std::optional<GeneratedImage> GeneratedPhoto::makeImage(std::int64_t seed, std::int64_t width, std::int64_t height,
                                                        double phase, const std::optional<GeneratedCaption>& caption) {
    // Checked before the resize, since a negative height cast to size_t would ask for an enormous
    // buffer.
    if (!drawableSize(width, height)) return std::nullopt;
    GeneratedImage image;
    image.width = width;
    image.height = height;
    image.bgrx.resize(image.rowBytes() * static_cast<std::size_t>(height));
    if (!drawInto(image.bgrx.data(), image.rowBytes(), seed, width, height, phase, caption)) return std::nullopt;
    return image;
}

std::optional<std::vector<std::uint8_t>> GeneratedPhoto::jpegData(std::int64_t seed, std::int64_t width,
                                                                  std::int64_t height, double quality,
                                                                  const std::optional<GeneratedCaption>& caption) {
    const auto image = makeImage(seed, width, height, 0, caption);
    if (!image) return std::nullopt;
    // Clamping comes before the conversion, because casting NaN or a value outside int's range is
    // undefined.
    if (!(quality >= 0)) quality = 0; // also catches NaN
    if (quality > 1) quality = 1;
    // Rounds to the nearest whole step: 0.856 becomes 86.1 and then 86.
    const int jpegQuality = static_cast<int>(quality * 100 + 0.5);
    unsigned char* out = nullptr;
    unsigned long outSize = 0;
    if (!encodeJPEG(image->bgrx.data(), image->rowBytes(), static_cast<int>(width), static_cast<int>(height),
                    jpegQuality, &out, &outSize))
        return std::nullopt;
    std::vector<std::uint8_t> bytes(out, out + outSize);
    std::free(out);
    return bytes;
}

void GeneratedPhoto::writeJPEG(FileSystem& files, IdentifierSource& identifiers, std::int64_t seed,
                               std::int64_t width, std::int64_t height, const std::optional<GeneratedCaption>& caption,
                               const std::filesystem::path& path) {
    // Encoding finishes before the folder is opened, so a picture that cannot be made leaves the
    // disk untouched.
    const auto bytes = jpegData(seed, width, height, writeQuality, caption);
    if (!bytes) throw GeneratedPhotoWriteError();
    // A bare file name has an empty parent path, so the current folder stands in for it.
    const FileDescriptor folder =
        files.openFolder(path.has_parent_path() ? path.parent_path() : std::filesystem::path("."));
    // Only the file name is passed, to be resolved against the open folder, so the descriptor must
    // live until this call returns.
    replaceFileAtomically(files, identifiers, folder.get(), path.filename().string(), *bytes, 0644);
}

} // namespace pelorin

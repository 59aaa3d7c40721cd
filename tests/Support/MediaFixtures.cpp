/*
 * Makes small photo, movie and sound files for tests, some through image and media libraries, some
 * byte by byte. The libvips writers share one start-up and one pattern, the HEIC and AVIF writers
 * encode a libheif pattern, and most movies and the sound file go through one FFmpeg routine fed
 * by callbacks. Tags are added to a file that already exists, so an image writer has to run first.
 * Trouble is recorded as a GoogleTest failure, and as false where a function returns bool; a
 * missing HEVC, AV1 or JPEG XL encoder gives false alone, so a caller can skip.
 */
#include "MediaFixtures.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <exiv2/exiv2.hpp>
#include <libheif/heif.h>
#include <vips/vips.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/display.h>
#include <libavutil/opt.h>
}

#include "PelorinMedia/Generated/GeneratedVideo.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

// x265 keeps a few buffers for the life of the process once an encoder has
// run, and fontconfig the pattern of a font fallback once cairo has drawn
// text into a generated photo (or Qt a glyph its first font lacks). GLib
// keeps its own for good too (its first quark table once outgrown, a
// thread's private data), and the leak checker's record of a block GLib
// allocated names nothing but GLib. None is ours to free. A test program
// that plays movies adds the media player's libraries' own through
// pelorinMediaPlayerLeaks. x265 asks libnuma for each node's processors as
// an encoder starts, and libnuma keeps the answers for good; now and then
// (seen once, where HEIC fixtures were made on two threads of a process held
// to two processors) one is left unreachable, its record naming nothing but
// libnuma.
extern "C" __attribute__((weak)) const char* pelorinMediaPlayerLeaks() { return ""; }

// The leak checker looks this function up by its exact C name, so neither the name nor the C
// linkage may change. The buffer is static because the pointer is used after the return.
extern "C" const char* __lsan_default_suppressions() {
    // Asked once, when the leak check starts, which may be after static
    // destructors: a plain buffer, not a std::string.
    static char all[1024];
    // The text is one suppression per line. What the hook returns is appended after the last line
    // break, so its entries need the same form, and the whole list has to fit in 1023 characters:
    // snprintf cuts off what does not.
    std::snprintf(all, sizeof all, "leak:libx265.so\nleak:libnuma.so\nleak:libfontconfig.so\nleak:libglib-2.0.so\n%s",
                  pelorinMediaPlayerLeaks());
    return all;
}

// The image libraries synchronise their worker threads inside code that
// ThreadSanitizer does not see; reports from within them are not about ours.
extern "C" const char* __tsan_default_suppressions() {
    // Also found by its C name. The value is a literal, so it needs no storage of its own and is
    // valid whenever the sanitizer asks, even before static objects are built.
    return "race:libglib-2.0.so\nrace:libgobject-2.0.so\nrace:libvips.so\nrace:libcgif.so\n"
           "race:libimagequant.so\nrace:libjpeg.so\nrace:libpng16.so\nrace:libtiff.so\n"
           "race:libz.so\nrace:libde265.so\nrace:libx265.so\n";
}

namespace pelorin::test {

namespace {

// Drops one GObject reference, which is how libvips images are released. Every libvips call below
// hands back a new reference through an out pointer, and wrapping it at once in an Image lets the
// early returns release what was built so far.
struct Unref {
    void operator()(void* o) const {
        if (o) g_object_unref(o);
    }
};
using Image = std::unique_ptr<VipsImage, Unref>;

// Starts libvips on first use, from whichever thread comes first; others wait inside call_once
// until the result is known. A failed start is remembered and not tried again, so every later
// caller gets false too.
bool vipsReady() {
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] { ready = vips_init("pelorin-tests") == 0; });
    return ready;
}

// Returns false so that a writer can report and leave in one statement. libvips collects its
// messages in a shared buffer, which is cleared here so that the next failure does not repeat this
// one's text.
bool vipsFail(const char* what) {
    ADD_FAILURE() << what << ": " << vips_error_buffer();
    vips_error_clear();
    return false;
}

/// Red and green ramps with a noisy blue band, as 8-bit sRGB.
Image testPattern(int width, int height) {
    VipsImage* xyz = nullptr;
    VipsImage* noise = nullptr;
    // Gives a two-band image in which each pixel holds its own coordinates, x in band 0 and y in
    // band 1. The two ramps are made from these.
    if (vips_xyz(&xyz, width, height, nullptr) != 0) return nullptr;
    Image xy(xyz);
    if (vips_gaussnoise(&noise, width, height, "mean", 128.0, "sigma", 30.0, nullptr) != 0) return nullptr;
    Image n(noise);
    VipsImage* x = nullptr;
    VipsImage* y = nullptr;
    if (vips_extract_band(xy.get(), &x, 0, nullptr) != 0) return nullptr;
    Image xi(x);
    if (vips_extract_band(xy.get(), &y, 1, nullptr) != 0) return nullptr;
    Image yi(y);
    VipsImage* xs = nullptr;
    VipsImage* ys = nullptr;
    // Scales the coordinate to the 8-bit range whatever the size. At width 64 the factor is 255 /
    // 64, about 3.98, so column 0 gives 0 and column 63 about 251: the ramp comes close to 255
    // without passing it.
    if (vips_linear1(xi.get(), &xs, 255.0 / width, 0.0, nullptr) != 0) return nullptr;
    Image xsi(xs);
    if (vips_linear1(yi.get(), &ys, 255.0 / height, 0.0, nullptr) != 0) return nullptr;
    Image ysi(ys);
    // The array borrows the three images, so their owners must still be in scope for the join. The
    // order decides the colours: x becomes red, y green and the noise blue.
    VipsImage* bands[3] = {xsi.get(), ysi.get(), n.get()};
    VipsImage* joined = nullptr;
    if (vips_bandjoin(bands, &joined, 3, nullptr) != 0) return nullptr;
    Image j(joined);
    VipsImage* out = nullptr;
    // The bands are floating point up to here. The cast clips as well as converts, so a noise
    // value below 0 or above 255 ends at the limit instead of wrapping round.
    if (vips_cast_uchar(j.get(), &out, nullptr) != 0) return nullptr;
    Image o(out);
    VipsImage* srgb = nullptr;
    // The joined bands carry no colour meaning of their own; this labels them as sRGB so that
    // savers treat them as a colour picture. The label goes on a copy, and the pixel values stay
    // the same.
    if (vips_copy(o.get(), &srgb, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr) != 0) return nullptr;
    // Hardly any pixels exist yet: libvips computes them when a saver asks. The result keeps
    // references to the images it depends on, so the local owners may let go of theirs on return.
    return Image(srgb);
}

// Lets a unique_ptr own the context. In the writers it is declared before the encoder and the
// image handles, so it is destroyed after them.
struct HeifContextFree {
    void operator()(heif_context* c) const { heif_context_free(c); }
};

// Turns a libheif result into a bool and records a failure that names the step. The writers do not
// use it when they look for an encoder, because a missing one must not fail the test.
bool heifOk(heif_error error, const char* what) {
    if (error.code == heif_error_Ok) return true;
    ADD_FAILURE() << what << ": " << (error.message ? error.message : "");
    return false;
}

/// An 8-bit 4:2:0 image with a ramp in the luma plane.
heif_image* heifPattern(int width, int height) {
    heif_image* image = nullptr;
    // Nothing has been allocated when this fails, so there is nothing to release. On success the
    // caller owns the image and has to release it with heif_image_release.
    if (heif_image_create(width, height, heif_colorspace_YCbCr, heif_chroma_420, &image).code != heif_error_Ok)
        return nullptr;
    const std::pair<heif_channel, int> planes[] = {
        {heif_channel_Y, 1}, {heif_channel_Cb, 2}, {heif_channel_Cr, 2}};
    for (auto [channel, divisor] : planes) {
        // Halved sizes are rounded up so that the last odd row or column still has a colour
        // sample: a width of 65 gives (65 + 1) / 2 = 33 chroma columns, while the luma divisor of
        // 1 leaves 65.
        const int w = (width + divisor - 1) / divisor, h = (height + divisor - 1) / divisor;
        heif_image_add_plane(image, channel, w, h, 8);
        int stride = 0;
        // The library chooses how many bytes a row takes, which may be more than w, so rows are
        // addressed through stride. Using w instead would skew the picture wherever rows are
        // padded.
        uint8_t* plane = heif_image_get_plane(image, channel, &stride);
        // Luma wraps at 256: in a 64 by 48 image the last pixel is 47 * 4 + 63 * 2 = 314, stored
        // as 58. Both chroma planes hold 128, the neutral value, so the picture is grey.
        for (int row = 0; row < h; ++row)
            for (int col = 0; col < w; ++col)
                plane[row * stride + col] = channel == heif_channel_Y ? uint8_t((row * 4 + col * 2) & 0xFF) : 128;
    }
    return image;
}

/// Drains every packet the encoder has ready into the muxer.
bool drainPackets(AVCodecContext* codec, AVStream* stream, AVFormatContext* muxer) {
    // One packet is reused for the whole loop. Its contents change hands on each write, and the
    // shell is freed once at the end.
    AVPacket* packet = av_packet_alloc();
    bool ok = true;
    while (true) {
        const int rc = avcodec_receive_packet(codec, packet);
        // Neither code is an error. EAGAIN means the encoder wants another frame before it can
        // give more, and EOF that it has been flushed and is empty.
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) break;
        if (rc < 0) {
            ok = false;
            break;
        }
        // Some encoders leave the duration unset, and the muxer would then have to guess how long
        // the last frame lasts. One tick is one frame here, because the video callers use a time
        // base of one frame. This must come before the rescaling, which converts the duration too.
        if (codec->codec_type == AVMEDIA_TYPE_VIDEO && packet->duration == 0) packet->duration = 1;
        // The muxer may replace the stream's time base when it writes the header, so times are
        // converted from the encoder's. With 1/10 in the encoder and 1/10240 in the stream, frame
        // 2 would move from 2 to 2048.
        av_packet_rescale_ts(packet, codec->time_base, stream->time_base);
        packet->stream_index = stream->index;
        // The call takes over the packet's data and leaves the packet blank, ready for the next
        // receive. A failed write is remembered, but the loop goes on until the encoder has
        // nothing more to give.
        if (av_interleaved_write_frame(muxer, packet) < 0) ok = false;
    }
    av_packet_free(&packet);
    return ok;
}

/// Writes one stream with `frames` frames filled by `fill`, with container tags.
bool writeMedia(const std::filesystem::path& file, const char* muxerName, AVCodecID codecID,
                const std::function<void(AVCodecContext*)>& configure, int frames,
                const std::function<void(AVFrame*, int)>& fill,
                const std::vector<std::pair<const char*, const char*>>& tags) {
    AVFormatContext* muxer = nullptr;
    // The one failure that returns directly, since nothing else has been allocated. From here on,
    // trouble sets ok to false and falls through to the shared clean-up at the end.
    if (avformat_alloc_output_context2(&muxer, nullptr, muxerName, file.c_str()) < 0) {
        ADD_FAILURE() << "no muxer " << muxerName;
        return false;
    }
    const AVCodec* encoder = avcodec_find_encoder(codecID);
    // An unknown codec leaves this null, which the check below turns into a failure without a
    // separate branch. The freeing calls at the end accept null.
    AVCodecContext* codec = encoder ? avcodec_alloc_context3(encoder) : nullptr;
    AVStream* stream = avformat_new_stream(muxer, nullptr);
    AVFrame* frame = av_frame_alloc();
    bool ok = codec && stream && frame;
    if (ok) {
        // The caller sets size or sample rate, format and time base here. That has to happen
        // before the encoder is opened, which is when these settings are read and checked.
        configure(codec);
        stream->time_base = codec->time_base;
        // Containers such as MOV keep the codec's set-up data once in their own header instead of
        // in the stream. The encoder must know this before it is opened; set later, the flag would
        // have no effect on that data.
        if (muxer->oformat->flags & AVFMT_GLOBALHEADER) codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        ok = avcodec_open2(codec, encoder, nullptr) >= 0 &&
             avcodec_parameters_from_context(stream->codecpar, codec) >= 0;
    }
    // Tags go in before the header is written, because a muxer may store them there. The
    // dictionary copies both strings, so the caller's need not outlive the call.
    for (auto [key, value] : tags) av_dict_set(&muxer->metadata, key, value, 0);
    ok = ok && avio_open(&muxer->pb, file.c_str(), AVIO_FLAG_WRITE) >= 0;
    ok = ok && avformat_write_header(muxer, nullptr) >= 0;
    if (ok) {
        if (codec->codec_type == AVMEDIA_TYPE_VIDEO) {
            // The frame must describe its format and size before av_frame_get_buffer, which works
            // out from them how much memory to allocate and how to lay out the planes.
            frame->format = codec->pix_fmt;
            frame->width = codec->width;
            frame->height = codec->height;
        } else {
            frame->format = codec->sample_fmt;
            frame->sample_rate = codec->sample_rate;
            av_channel_layout_copy(&frame->ch_layout, &codec->ch_layout);
            // A quarter of a second of sound in one frame: 2000 samples at 8000 a second. This
            // suits PCM, which takes frames of any length; an encoder with a fixed frame size
            // would need that size here.
            frame->nb_samples = codec->sample_rate / 4;
        }
        ok = av_frame_get_buffer(frame, 0) >= 0;
        for (int i = 0; ok && i < frames; ++i) {
            // The encoder may still hold a reference to the previous frame's buffer. This call
            // moves to a fresh buffer in that case, so filling in the next picture does not alter
            // one that is still being encoded.
            ok = av_frame_make_writable(frame) >= 0;
            fill(frame, i);
            // Times count in the encoder's time base: one tick a picture for video, one tick a
            // sample for sound. A second sound frame of 2000 samples would therefore start at
            // 2000.
            frame->pts = codec->codec_type == AVMEDIA_TYPE_VIDEO ? i : int64_t(i) * frame->nb_samples;
            ok = ok && avcodec_send_frame(codec, frame) >= 0 && drainPackets(codec, stream, muxer);
        }
        // A null frame tells the encoder that no more input follows, so that it releases pictures
        // it held back. Without this step and the drain after it, a codec that delays its output
        // would lose its last frames.
        ok = ok && avcodec_send_frame(codec, nullptr) >= 0 && drainPackets(codec, stream, muxer);
        // Finishes the container and writes out whatever the muxer still held. A MOV file gets its
        // index here and cannot be played without it.
        ok = ok && av_write_trailer(muxer) >= 0;
    }
    av_frame_free(&frame);
    avcodec_free_context(&codec);
    // Freeing the muxer does not close the file it writes to, so the file is closed first. The
    // pointer is null when an earlier step failed before the file was opened.
    if (muxer->pb) avio_closep(&muxer->pb);
    avformat_free_context(muxer);
    if (!ok) ADD_FAILURE() << "could not write " << file;
    return ok;
}

} // namespace

// JPEG is lossy, so a test can expect the size and roughly the colours of the pattern, not its
// exact pixels. As in the other savers, the options are name and value pairs and the closing
// nullptr ends the list.
bool writeJpeg(const std::filesystem::path& file, int width, int height) {
    if (!vipsReady()) return vipsFail("vips_init");
    Image image = testPattern(width, height);
    if (!image) return vipsFail("pattern");
    if (vips_jpegsave(image.get(), file.c_str(), "Q", 85, nullptr) != 0) return vipsFail("jpegsave");
    return true;
}

// Lossless, so the pixels survive exactly. The strip option keeps libvips from writing metadata
// into the file.
bool writePng(const std::filesystem::path& file, int width, int height) {
    if (!vipsReady()) return vipsFail("vips_init");
    Image image = testPattern(width, height);
    if (!image) return vipsFail("pattern");
    if (vips_pngsave(image.get(), file.c_str(), "strip", TRUE, nullptr) != 0) return vipsFail("pngsave");
    return true;
}

// libvips treats an animation as one tall image cut into pages. Three frames are a strip 16 wide
// and 48 high, cut every 16 rows; each frame shows a different part of the green ramp, so the
// frames differ from one another.
bool writeAnimatedGif(const std::filesystem::path& file, int frames) {
    if (!vipsReady()) return vipsFail("vips_init");
    Image strip = testPattern(16, 16 * frames);
    if (!strip) return vipsFail("pattern");
    VipsImage* paged = nullptr;
    // Metadata may be set only on an image nobody else shares, so the page height goes on a copy.
    // The pixels are not duplicated for it.
    if (vips_copy(strip.get(), &paged, nullptr) != 0) return vipsFail("copy");
    Image p(paged);
    vips_image_set_int(p.get(), "page-height", 16);
    if (vips_gifsave(p.get(), file.c_str(), nullptr) != 0) return vipsFail("gifsave");
    return true;
}

// Adds Exif, IPTC and XMP to an existing image in place, in a format exiv2 can write. The values
// are fixed, so tests can compare against them. exiv2 reports trouble by throwing, which becomes a
// test failure and false here.
bool addPhotoTags(const std::filesystem::path& file) {
    try {
        auto image = Exiv2::ImageFactory::open(file.string());
        image->readMetadata();
        Exiv2::ExifData& exif = image->exifData();
        exif["Exif.Image.Make"] = "Pelorin";
        // The cast matters: exiv2 picks the stored type from the C++ type, and the Exif
        // orientation is an unsigned short. The value 6 asks a viewer to turn the picture a
        // quarter clockwise, so a 64 by 48 file is shown as 48 by 64.
        exif["Exif.Image.Orientation"] = uint16_t(6);
        exif["Exif.Photo.DateTimeOriginal"] = "2023:07:14 09:30:00";
        exif["Exif.Photo.OffsetTimeOriginal"] = "+02:00";
        exif["Exif.GPSInfo.GPSLatitudeRef"] = "N";
        exif["Exif.GPSInfo.GPSLongitudeRef"] = "E";
        Exiv2::URationalValue latitude;
        // Degrees, minutes and seconds as fractions: 48 + 51/60 + 29.64/3600 is about 48.8582. The
        // longitude below is 2 + 17/60 + 40.2/3600, or 2.2945. Fractions carry no sign, which is
        // why the N and E references are written as well.
        latitude.read("48/1 51/1 2964/100");
        exif.add(Exiv2::ExifKey("Exif.GPSInfo.GPSLatitude"), &latitude);
        Exiv2::URationalValue longitude;
        longitude.read("2/1 17/1 402/10");
        exif.add(Exiv2::ExifKey("Exif.GPSInfo.GPSLongitude"), &longitude);
        Exiv2::IptcData& iptc = image->iptcData();
        Exiv2::StringValue keyword;
        keyword.read("harbour");
        // Adding copies the value, so the same object can be refilled for the next keyword. Adding
        // also appends, where assigning by key would replace the first keyword and leave just one.
        iptc.add(Exiv2::IptcKey("Iptc.Application2.Keywords"), &keyword);
        keyword.read("evening");
        iptc.add(Exiv2::IptcKey("Iptc.Application2.Keywords"), &keyword);
        // The prefix is exiv2's notation for one language of a text that may have several; it sets
        // the language and is not part of the title.
        image->xmpData()["Xmp.dc.title"] = "lang=\"x-default\" Quai";
        image->writeMetadata();
        return true;
    } catch (const std::exception& e) {
        ADD_FAILURE() << "exiv2: " << e.what();
        return false;
    }
}

// Builds a large, realistic packet from its arguments alone, so the same arguments give the same
// bytes. The variant number runs through titles, keywords, people and identifiers to make packets
// differ. The plug-in prefix and namespace are pasted in without escaping, so they must be valid
// XML as given.
std::string editorXmpPacket(int variant, const std::string& pluginPrefix, const std::string& pluginNamespace) {
    const std::string v = std::to_string(variant);
    std::string history;
    // The step number is used as a single digit in the day and the minute: step 3 gives
    // 2023-07-13T10:03:00+02:00. More than ten steps would produce malformed dates.
    for (int step = 0; step < 8; ++step) {
        const std::string s = std::to_string(step);
        history += "<rdf:li rdf:parseType=\"Resource\"><stEvt:action>" + std::string(step == 0 ? "created" : "saved") +
                   "</stEvt:action><stEvt:instanceID>xmp.iid:" + v + "a0b1c2d3e4f5-" + s +
                   "</stEvt:instanceID><stEvt:when>2023-07-1" + s +
                   "T10:0" + s + ":00+02:00</stEvt:when><stEvt:softwareAgent>Adobe Photoshop Lightroom Classic 12.4 "
                   "(Windows)</stEvt:softwareAgent><stEvt:changed>/metadata</stEvt:changed></rdf:li>";
    }
    // The bytes after begin= are the UTF-8 byte order mark, which tells a reader the encoding. Two
    // numbers are derived from the variant: for 8 the rating is 8 % 6 = 2, so it stays below 6
    // however large the variant, and the ISO speed is 108.
    return "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
           "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\" x:xmptk=\"Adobe XMP Core 7.0-c000 1.000000, 0000/00/00-00:00:00\">\n"
           "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
           "<rdf:Description rdf:about=\"\"\n"
           " xmlns:dc=\"http://purl.org/dc/elements/1.1/\"\n"
           " xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\"\n"
           " xmlns:photoshop=\"http://ns.adobe.com/photoshop/1.0/\"\n"
           " xmlns:exif=\"http://ns.adobe.com/exif/1.0/\"\n"
           " xmlns:tiff=\"http://ns.adobe.com/tiff/1.0/\"\n"
           " xmlns:Iptc4xmpExt=\"http://iptc.org/std/Iptc4xmpExt/2008-02-29/\"\n"
           " xmlns:mwg-rs=\"http://www.metadataworkinggroup.com/schemas/regions/\"\n"
           " xmlns:stDim=\"http://ns.adobe.com/xap/1.0/sType/Dimensions#\"\n"
           " xmlns:stArea=\"http://ns.adobe.com/xmp/sType/Area#\"\n"
           " xmlns:lr=\"http://ns.adobe.com/lightroom/1.0/\"\n"
           " xmlns:crs=\"http://ns.adobe.com/camera-raw-settings/1.0/\"\n"
           " xmlns:xmpMM=\"http://ns.adobe.com/xap/1.0/mm/\"\n"
           " xmlns:stEvt=\"http://ns.adobe.com/xap/1.0/sType/ResourceEvent#\"\n"
           " xmlns:GCamera=\"http://ns.google.com/photos/1.0/camera/\"\n"
           " xmlns:HDRGainMap=\"http://ns.apple.com/HDRGainMap/1.0/\"\n"
           " xmp:CreatorTool=\"Adobe Photoshop Lightroom Classic 12.4 (Windows)\"\n"
           " xmp:CreateDate=\"2023-07-14T09:30:00.12+02:00\" xmp:ModifyDate=\"2023-07-20T18:02:11+02:00\"\n"
           " xmp:MetadataDate=\"2023-07-20T18:02:11+02:00\" xmp:Rating=\"" + std::to_string(variant % 6) + "\"\n"
           " xmp:Label=\"Green\" photoshop:DateCreated=\"2023-07-14T09:30:00.12+02:00\"\n"
           " photoshop:City=\"Paris\" photoshop:Country=\"France\" photoshop:Headline=\"Quai " + v + "\"\n"
           " photoshop:ColorMode=\"3\" photoshop:ICCProfile=\"sRGB IEC61966-2.1\"\n"
           " exif:DateTimeOriginal=\"2023-07-14T09:30:00.12+02:00\" exif:ExposureTime=\"1/250\"\n"
           " exif:FNumber=\"28/10\" exif:FocalLength=\"35/1\" exif:PixelXDimension=\"64\" exif:PixelYDimension=\"48\"\n"
           " tiff:Make=\"Pelorin\" tiff:Model=\"Test Camera " + v + "\" tiff:Orientation=\"1\"\n"
           " crs:Version=\"15.4\" crs:ProcessVersion=\"11.0\" crs:WhiteBalance=\"As Shot\" crs:Exposure2012=\"+0.35\"\n"
           " crs:Contrast2012=\"+12\" crs:Highlights2012=\"-48\" crs:Shadows2012=\"+31\" crs:Whites2012=\"+5\"\n"
           " crs:Blacks2012=\"-9\" crs:Texture=\"+8\" crs:Clarity2012=\"+10\" crs:Dehaze=\"+4\" crs:Vibrance=\"+14\"\n"
           " crs:Saturation=\"0\" crs:Sharpness=\"40\" crs:LuminanceSmoothing=\"12\" crs:ColorNoiseReduction=\"25\"\n"
           " crs:LensProfileEnable=\"1\" crs:AutoLateralCA=\"1\" crs:HasSettings=\"True\" crs:HasCrop=\"False\"\n"
           " xmpMM:DocumentID=\"xmp.did:" + v + "f00d\" xmpMM:OriginalDocumentID=\"xmp.did:" + v + "beef\"\n"
           " xmpMM:InstanceID=\"xmp.iid:" + v + "cafe\" GCamera:MicroVideo=\"0\" GCamera:MicroVideoVersion=\"1\"\n"
           " HDRGainMap:HDRGainMapVersion=\"65536\" xmlns:" + pluginPrefix + "=\"" + pluginNamespace + "\" " + pluginPrefix +
           ":Preset=\"Warm " + v + "\">\n"
           "<dc:format>image/jpeg</dc:format>\n"
           "<dc:title><rdf:Alt><rdf:li xml:lang=\"x-default\">Quai " + v + "</rdf:li>"
           "<rdf:li xml:lang=\"fr-FR\">Le quai " + v + "</rdf:li></rdf:Alt></dc:title>\n"
           "<dc:description><rdf:Alt><rdf:li xml:lang=\"x-default\">Evening on the river, number " + v +
           "</rdf:li></rdf:Alt></dc:description>\n"
           "<dc:rights><rdf:Alt><rdf:li xml:lang=\"x-default\">(c) Pelorin tests</rdf:li></rdf:Alt></dc:rights>\n"
           "<dc:creator><rdf:Seq><rdf:li>Ada Example</rdf:li></rdf:Seq></dc:creator>\n"
           "<dc:subject><rdf:Bag><rdf:li>harbour</rdf:li><rdf:li>evening</rdf:li><rdf:li>keyword " + v +
           "</rdf:li></rdf:Bag></dc:subject>\n"
           "<lr:hierarchicalSubject><rdf:Bag><rdf:li>Places|France|Paris</rdf:li><rdf:li>Topics|keyword " + v +
           "</rdf:li></rdf:Bag></lr:hierarchicalSubject>\n"
           "<Iptc4xmpExt:PersonInImage><rdf:Bag><rdf:li>Grace Example</rdf:li><rdf:li>Person " + v +
           "</rdf:li></rdf:Bag></Iptc4xmpExt:PersonInImage>\n"
           "<mwg-rs:Regions rdf:parseType=\"Resource\"><mwg-rs:AppliedToDimensions stDim:w=\"64\" stDim:h=\"48\" "
           "stDim:unit=\"pixel\"/><mwg-rs:RegionList><rdf:Bag>"
           "<rdf:li><rdf:Description mwg-rs:Name=\"Grace Example\" mwg-rs:Type=\"Face\"><mwg-rs:Area stArea:x=\"0.31\" "
           "stArea:y=\"0.42\" stArea:w=\"0.12\" stArea:h=\"0.18\" stArea:unit=\"normalized\"/></rdf:Description></rdf:li>"
           "<rdf:li><rdf:Description mwg-rs:Name=\"Person " + v + "\" mwg-rs:Type=\"Face\"><mwg-rs:Area stArea:x=\"0.71\" "
           "stArea:y=\"0.40\" stArea:w=\"0.10\" stArea:h=\"0.16\" stArea:unit=\"normalized\"/></rdf:Description></rdf:li>"
           "</rdf:Bag></mwg-rs:RegionList></mwg-rs:Regions>\n"
           "<crs:ToneCurvePV2012><rdf:Seq><rdf:li>0, 0</rdf:li><rdf:li>64, 58</rdf:li><rdf:li>128, 131</rdf:li>"
           "<rdf:li>192, 197</rdf:li><rdf:li>255, 255</rdf:li></rdf:Seq></crs:ToneCurvePV2012>\n"
           "<exif:ISOSpeedRatings><rdf:Seq><rdf:li>" + std::to_string(100 + variant) +
           "</rdf:li></rdf:Seq></exif:ISOSpeedRatings>\n"
           "<xmpMM:History><rdf:Seq>" + history + "</rdf:Seq></xmpMM:History>\n"
           "</rdf:Description>\n</rdf:RDF>\n</x:xmpmeta>\n<?xpacket end=\"w\"?>";
}

namespace {

/// A display profile's header and an empty tag table: enough for the
/// profile's own marker segment.
Exiv2::DataBuf iccProfile() {
    // 132 bytes are the 128 of an ICC header plus a four-byte tag count. Zeroing them first leaves
    // that count at 0, which is the empty table.
    Exiv2::DataBuf profile(132);
    std::memset(profile.pData_, 0, 132);
    // Copies exactly four bytes without the closing null, so each signature must be four
    // characters long. That is why two of them end in a space.
    const auto put = [&](long at, const char* four) { std::memcpy(profile.pData_ + at, four, 4); };
    // The profile states its own length first. It has to agree with the size of the buffer, and
    // ICC numbers are big-endian whatever the machine.
    Exiv2::ul2Data(profile.pData_, 132, Exiv2::bigEndian);
    Exiv2::ul2Data(profile.pData_ + 8, 0x02100000, Exiv2::bigEndian);
    put(12, "mntr");
    put(16, "RGB ");
    put(20, "XYZ ");
    put(36, "acsp");
    return profile;
}

} // namespace

// Works in two stages whose order matters: exiv2 rewrites the file with Exif, IPTC and the colour
// profile, then the XMP packet is spliced into the result. The splice needs a JPEG, so this does
// too, although exiv2 could open other formats.
bool addEditorMetadata(const std::filesystem::path& file, int variant, const std::string& pluginPrefix,
                       const std::string& pluginNamespace) {
    try {
        auto image = Exiv2::ImageFactory::open(file.string());
        image->readMetadata();
        image->exifData()["Exif.Image.Make"] = "Pelorin";
        image->exifData()["Exif.Photo.DateTimeOriginal"] = "2023:07:14 09:30:00";
        Exiv2::IptcData& iptc = image->iptcData();
        Exiv2::StringValue text;
        for (const std::string& keyword : {std::string("harbour"), "keyword " + std::to_string(variant)}) {
            text.read(keyword);
            iptc.add(Exiv2::IptcKey("Iptc.Application2.Keywords"), &text);
        }
        text.read("Paris");
        iptc.add(Exiv2::IptcKey("Iptc.Application2.City"), &text);
        Exiv2::DataBuf profile = iccProfile();
        // The second argument asks exiv2 to check the profile before taking it, so a header whose
        // stated length is wrong would be refused instead of stored.
        image->setIccProfile(profile, true);
        image->writeMetadata();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "exiv2: " << e.what();
        return false;
    }
    // The packet goes in as bytes: handing it to exiv2 would parse it here,
    // and its plug-in namespace would no longer be new to the reader.
    return insertXmpPacket(file, editorXmpPacket(variant, pluginPrefix, pluginNamespace));
}

// Places the packet in an APP1 segment straight after the start-of-image marker, ahead of the
// segments already there. A packet present before is not removed. The file is left untouched when
// it is not a JPEG or the packet does not fit.
bool insertXmpPacket(const std::filesystem::path& file, const std::string& packet) {
    // The length is given explicitly because the identifier is 28 characters plus a null byte that
    // belongs to it. Built from the literal alone, the string would stop before that null and
    // readers would not recognise the segment.
    const std::string payload = std::string("http://ns.adobe.com/xap/1.0/", 29) + packet;
    // A JPEG segment's length counts its own two bytes but not the marker. The field has 16 bits,
    // so the packet can be at most 65535 - 2 - 29 = 65504 bytes.
    const size_t length = payload.size() + 2;
    std::string jpeg = readFile(file);
    if (jpeg.substr(0, 2) != "\xFF\xD8" || length > 0xFFFF) {
        ADD_FAILURE() << "not a JPEG, or a packet too long for one segment";
        return false;
    }
    // The length goes in high byte first. For a packet of 5000 bytes it is 5031, written as 0x13
    // and 0xA7.
    jpeg.insert(2, std::string("\xFF\xE1") + char(length >> 8) + char(length & 0xFF) + payload);
    writeBytes(file, jpeg);
    return true;
}

// Writes a 64 by 48 HEIC with Exif and, on request, a second picture. False without a recorded
// test failure means there is no encoder; later failures are recorded as well.
bool writeHeic(const std::filesystem::path& file, bool secondImage) {
    std::unique_ptr<heif_context, HeifContextFree> context(heif_context_alloc());
    heif_encoder* encoder = nullptr;
    if (heif_context_get_encoder_for_format(context.get(), heif_compression_HEVC, &encoder).code != heif_error_Ok)
        return false;  // no HEVC encoder in this build: the caller skips
    std::unique_ptr<heif_encoder, decltype(&heif_encoder_release)> enc(encoder, heif_encoder_release);
    heif_encoder_set_lossy_quality(encoder, 50);

    std::unique_ptr<heif_image, decltype(&heif_image_release)> primary(heifPattern(64, 48), heif_image_release);
    heif_image_handle* handle = nullptr;
    // The first image encoded into a context becomes its primary one, so this must come before the
    // optional second. The handle is needed again to attach the Exif data and is released
    // separately from the context.
    if (!heifOk(heif_context_encode_image(context.get(), primary.get(), encoder, nullptr, &handle), "encode"))
        return false;
    std::unique_ptr<heif_image_handle, decltype(&heif_image_handle_release)> h(handle, heif_image_handle_release);

    Exiv2::ExifData exif;
    exif["Exif.Image.Make"] = "Pelorin";
    exif["Exif.Photo.DateTimeOriginal"] = "2024:01:02 03:04:05";
    Exiv2::Blob blob;
    // Serialises the tags to a bare TIFF block in memory, so no file has to be opened with exiv2.
    // The block is tied to the first image's handle; the second image gets none.
    Exiv2::ExifParser::encode(blob, Exiv2::bigEndian, exif);
    if (!heifOk(heif_context_add_exif_metadata(context.get(), handle, blob.data(), int(blob.size())), "exif"))
        return false;

    if (secondImage) {
        std::unique_ptr<heif_image, decltype(&heif_image_release)> second(heifPattern(32, 32), heif_image_release);
        heif_image_handle* other = nullptr;
        if (!heifOk(heif_context_encode_image(context.get(), second.get(), encoder, nullptr, &other), "encode 2"))
            return false;
        // The handle is just a reference for the caller. Releasing it leaves the encoded image in
        // the context, which still writes it to the file.
        heif_image_handle_release(other);
    }
    return heifOk(heif_context_write_to_file(context.get(), file.c_str()), "write");
}

// Three frames at ten a second, so 0.3 seconds of film, with a creation time and a place as
// container tags for metadata tests.
bool writeQuickTimeMovie(const std::filesystem::path& file) {
    return writeMedia(
        file, "mov", AV_CODEC_ID_MJPEG,
        [](AVCodecContext* c) {
            c->width = 64;
            c->height = 48;
            // Motion JPEG uses the full 0 to 255 range, which this format states. The ordinary
            // 4:2:0 format stands for the limited range and may be refused by the encoder.
            c->pix_fmt = AV_PIX_FMT_YUVJ420P;
            // One tick is one frame. writeMedia numbers video frames 0, 1, 2 and relies on this to
            // make them a tenth of a second apart.
            c->time_base = AVRational{1, 10};
            c->framerate = AVRational{10, 1};
        },
        3,
        [](AVFrame* f, int index) {
            for (int plane = 0; plane < 3; ++plane) {
                const int h = plane == 0 ? f->height : f->height / 2;
                // Fills whole lines, padding included, so the width need not be known. Luma is 40
                // * index + row, at most 80 + 47 = 127, so it does not wrap, and each frame is 40
                // brighter than the one before.
                for (int row = 0; row < h; ++row)
                    std::fill_n(f->data[plane] + row * f->linesize[plane], f->linesize[plane],
                                uint8_t(plane == 0 ? 40 * index + row : 128));
            }
        },
        {{"creation_time", "2023-07-14T07:30:00.000000Z"}, {"location", "+48.8583+002.2945/"}});
}

// One frame of silence: writeMedia asks for 8000 / 4 = 2000 samples, and a mono 16-bit sample
// takes two bytes, so the callback clears 4000 bytes. With more channels the byte count would have
// to grow to match.
bool writeWav(const std::filesystem::path& file) {
    return writeMedia(
        file, "wav", AV_CODEC_ID_PCM_S16LE,
        [](AVCodecContext* c) {
            c->sample_fmt = AV_SAMPLE_FMT_S16;
            c->sample_rate = 8000;
            av_channel_layout_default(&c->ch_layout, 1);
            c->time_base = AVRational{1, 8000};
        },
        1, [](AVFrame* f, int) { std::fill_n(f->data[0], f->nb_samples * 2, uint8_t(0)); },
        {{"title", "Birdsong"}});
}

// Saves with libvips' defaults, which give the classic TIFF layout with 32-bit offsets.
// writeBigTiff makes the 64-bit counterpart from the same pattern.
bool writeTiff(const std::filesystem::path& file, int width, int height) {
    if (!vipsReady()) return vipsFail("vips_init");
    Image image = testPattern(width, height);
    if (!image) return vipsFail("pattern");
    if (vips_tiffsave(image.get(), file.c_str(), nullptr) != 0) return vipsFail("tiffsave");
    return true;
}

// Assembles a little-endian raw file by hand, with one directory and one strip of 16-bit samples.
// It returns nothing; a file that cannot be written shows up as a test failure from writeBytes.
void writeDng(const std::filesystem::path& file) {
    constexpr uint32_t width = 64, height = 48;
    // One directory entry before it is laid out. The count is in values, not bytes: the nine
    // signed fractions below are 18 numbers and take 72 bytes. Whether the data fits the entry
    // itself is decided later from its size.
    struct Entry {
        uint16_t tag, type;
        uint32_t count;
        std::vector<uint8_t> data;  // little-endian payload
    };
    auto u16 = [](std::initializer_list<uint16_t> values) {
        std::vector<uint8_t> out;
        for (uint16_t v : values) out.insert(out.end(), {uint8_t(v), uint8_t(v >> 8)});
        return out;
    };
    auto u32 = [](std::initializer_list<uint32_t> values) {
        std::vector<uint8_t> out;
        for (uint32_t v : values) out.insert(out.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
        return out;
    };
    // TIFF text ends in a null that is part of its count, so "Pelorin" is entered with 8 and not
    // 7. The counts in the table are typed by hand and must be changed along with the text.
    auto ascii = [](const std::string& text) {
        std::vector<uint8_t> out(text.begin(), text.end());
        out.push_back(0);
        return out;
    };
    auto bytes = [](std::initializer_list<uint8_t> values) { return std::vector<uint8_t>(values); };
    enum : uint16_t { BYTE = 1, ASCII = 2, SHORT = 3, LONG = 4, SRATIONAL = 10 };
    std::vector<uint8_t> pixels;
    for (uint32_t row = 0; row < height; ++row)
        for (uint32_t col = 0; col < width; ++col) {
            // A slope over the sensor from 1000 in the first corner to 1000 + 40 * 47 + 20 * 63 =
            // 4140 in the last, well inside 16 bits. The low byte is stored first: 1000 becomes E8
            // 03.
            const uint16_t v = uint16_t(1000 + 40 * row + 20 * col);
            pixels.insert(pixels.end(), {uint8_t(v), uint8_t(v >> 8)});
        }
    // TIFF wants entries in ascending tag order, and they are written just as they stand here, so
    // a new one has to go in at its place. The directory size is computed from the number of
    // entries and follows by itself.
    std::vector<Entry> entries = {
        {254, LONG, 1, u32({0})},
        {256, LONG, 1, u32({width})},
        {257, LONG, 1, u32({height})},
        {258, SHORT, 1, u16({16})},
        {259, SHORT, 1, u16({1})},
        {262, SHORT, 1, u16({32803})},
        {271, ASCII, 8, ascii("Pelorin")},
        {272, ASCII, 12, ascii("Test Sensor")},
        {273, LONG, 1, u32({0})},  // strip offset, patched below
        {277, SHORT, 1, u16({1})},
        {278, LONG, 1, u32({height})},
        {279, LONG, 1, u32({uint32_t(pixels.size())})},
        {284, SHORT, 1, u16({1})},
        {306, ASCII, 20, ascii("2022:05:06 07:08:09")},
        {33421, SHORT, 2, u16({2, 2})},
        {33422, BYTE, 4, bytes({0, 1, 1, 2})},
        {50706, BYTE, 4, bytes({1, 4, 0, 0})},
        {50708, ASCII, 20, ascii("Pelorin Test Sensor")},
        {50717, LONG, 1, u32({65535})},
        {50721, SRATIONAL, 9, u32({10000, 10000, 0, 10000, 0, 10000, 0, 10000, 10000, 10000, 0, 10000, 0, 10000, 0, 10000, 10000, 10000})},
        {50778, SHORT, 1, u16({21})},
    };
    // Layout: header, IFD, out-of-line values, pixels.
    const uint32_t ifdOffset = 8;
    // A two-byte entry count, twelve bytes an entry and a four-byte link to the next directory.
    // The 21 entries make 2 + 252 + 4 = 258 bytes, so the out-of-line values start at 8 + 258 =
    // 266.
    const uint32_t ifdSize = 2 + uint32_t(entries.size()) * 12 + 4;
    uint32_t dataOffset = ifdOffset + ifdSize;
    std::vector<uint8_t> ifd = u16({uint16_t(entries.size())});
    std::vector<uint8_t> extra;
    uint32_t pixelOffset = dataOffset;
    // A first pass adds up the long values, because the strip offset has to be known while the
    // directory is being written. They take 8 + 12 + 20 + 20 + 72 = 132 bytes, which puts the
    // pixels at 266 + 132 = 398.
    for (const auto& e : entries)
        if (e.data.size() > 4) pixelOffset += uint32_t(e.data.size() + (e.data.size() & 1));
    for (auto& e : entries) {
        // The placeholder was four bytes as well, so putting in the real offset does not change
        // the sizes the first pass counted.
        if (e.tag == 273) e.data = u32({pixelOffset});
        auto head = u16({e.tag, e.type});
        auto count = u32({e.count});
        ifd.insert(ifd.end(), head.begin(), head.end());
        ifd.insert(ifd.end(), count.begin(), count.end());
        // A value of up to four bytes sits in the entry itself, first byte first and padded with
        // zeros: the 16-bit number 16 becomes 10 00 00 00. Longer ones leave an offset there
        // instead.
        if (e.data.size() <= 4) {
            auto inline4 = e.data;
            inline4.resize(4, 0);
            ifd.insert(ifd.end(), inline4.begin(), inline4.end());
        } else {
            // The offset counts from the start of the file, and the size of extra before the
            // append is where the value will land: "Pelorin" at 266, then "Test Sensor" at 274.
            auto offset = u32({dataOffset + uint32_t(extra.size())});
            ifd.insert(ifd.end(), offset.begin(), offset.end());
            extra.insert(extra.end(), e.data.begin(), e.data.end());
            // Keeps the next value on an even offset, as TIFF asks. The first pass rounds up in
            // the same way; if the two differed, the strip offset would miss the pixels.
            if (e.data.size() & 1) extra.push_back(0);
        }
    }
    // A link of zero ends the chain of directories.
    auto next = u32({0});
    ifd.insert(ifd.end(), next.begin(), next.end());
    std::string out = {'I', 'I', 42, 0};
    auto first = u32({ifdOffset});
    out.append(first.begin(), first.end());
    out.append(ifd.begin(), ifd.end());
    out.append(extra.begin(), extra.end());
    out.append(pixels.begin(), pixels.end());
    writeBytes(file, out);
}

// Encodes a picture with libheif, then edits the finished bytes for what the encoder is not asked
// to do: another major brand or a rotation box. The two edits are independent and keep the length
// of the file.
bool writeHeicImage(const std::filesystem::path& file, const HeicOptions& options) {
    std::unique_ptr<heif_context, HeifContextFree> context(heif_context_alloc());
    heif_encoder* encoder = nullptr;
    if (heif_context_get_encoder_for_format(context.get(), heif_compression_HEVC, &encoder).code != heif_error_Ok)
        return false;
    std::unique_ptr<heif_encoder, decltype(&heif_encoder_release)> enc(encoder, heif_encoder_release);
    heif_encoder_set_lossy_quality(encoder, 50);
    std::unique_ptr<heif_image, decltype(&heif_image_release)> picture(heifPattern(options.width, options.height),
                                                                       heif_image_release);
    heif_image_handle* handle = nullptr;
    if (!heifOk(heif_context_encode_image(context.get(), picture.get(), encoder, nullptr, &handle), "encode"))
        return false;
    std::unique_ptr<heif_image_handle, decltype(&heif_image_handle_release)> h(handle, heif_image_handle_release);
    // Zero leaves out the whole Exif block, date included. Any other value is stored unchanged and
    // does not have to agree with the rotation box, so tests can set the two against each other.
    if (options.exifOrientation != 0) {
        Exiv2::ExifData exif;
        exif["Exif.Image.Orientation"] = uint16_t(options.exifOrientation);
        exif["Exif.Photo.DateTimeOriginal"] = "2024:01:02 03:04:05";
        Exiv2::Blob blob;
        Exiv2::ExifParser::encode(blob, Exiv2::bigEndian, exif);
        if (!heifOk(heif_context_add_exif_metadata(context.get(), handle, blob.data(), int(blob.size())), "exif"))
            return false;
    }
    if (!heifOk(heif_context_write_to_file(context.get(), file.c_str()), "write")) return false;
    // With no brand asked for and rotation 1, meaning upright, the file libheif wrote is final and
    // is not read back.
    if (!options.majorBrand && options.rotationBox == 1) return true;
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    if (options.majorBrand) {
        // The file must open with its type box: a four-byte size, the letters ftyp, then the major
        // brand in bytes 8 to 11. The check keeps the replacement from overwriting something else.
        if (bytes.size() < 12 || bytes.compare(4, 4, "ftyp") != 0) {
            ADD_FAILURE() << "no file type box first";
            return false;
        }
        // Exactly four characters are read, so the option must point to at least that many. The
        // list of compatible brands that follows is left as it was.
        bytes.replace(8, 4, std::string(options.majorBrand, 4));
    }
    if (options.rotationBox != 1) {
        // This encoder turns the pixels instead of writing a rotation box, so
        // the box is put in by hand: the pixel-information property (16
        // bytes) becomes a rotation property of the same size, which keeps
        // every offset in the file. Its angle counts quarter turns
        // anticlockwise.
        const int quarterTurns = options.rotationBox == 3 ? 2 : options.rotationBox == 6 ? 3 : options.rotationBox == 8 ? 1 : -1;
        // Takes the first place where the letters occur and checks that the size in front of them
        // is 16. Orientations 3, 6 and 8 have a plain rotation; 2, 4, 5 and 7 involve mirroring,
        // give -1 and end as a failure.
        const size_t pixi = bytes.find("pixi");
        if (quarterTurns < 0 || pixi == std::string::npos || pixi < 4 || bytes.compare(pixi - 4, 4, std::string("\0\0\0\x10", 4)) != 0) {
            ADD_FAILURE() << "cannot add a rotation box for orientation " << options.rotationBox;
            return false;
        }
        // The twelve bytes after the size field are replaced by the type, one angle byte and seven
        // zeros. For orientation 6 the angle is 3: three quarter turns anticlockwise equal one
        // clockwise.
        bytes.replace(pixi, 12, std::string("irot") + char(quarterTurns) + std::string(7, '\0'));
    }
    writeBytes(file, bytes);
    return true;
}

// The same steps as for HEIC, with the AV1 encoder and a 32 by 24 picture without metadata. No
// handle is asked for, as nothing is attached to the image afterwards.
bool writeAvif(const std::filesystem::path& file) {
    std::unique_ptr<heif_context, HeifContextFree> context(heif_context_alloc());
    heif_encoder* encoder = nullptr;
    if (heif_context_get_encoder_for_format(context.get(), heif_compression_AV1, &encoder).code != heif_error_Ok)
        return false;
    std::unique_ptr<heif_encoder, decltype(&heif_encoder_release)> enc(encoder, heif_encoder_release);
    heif_encoder_set_lossy_quality(encoder, 50);
    std::unique_ptr<heif_image, decltype(&heif_image_release)> picture(heifPattern(32, 24), heif_image_release);
    if (!heifOk(heif_context_encode_image(context.get(), picture.get(), encoder, nullptr, nullptr), "encode"))
        return false;
    return heifOk(heif_context_write_to_file(context.get(), file.c_str()), "write");
}

// The lossless option keeps the exact pixels, where the default WebP compression would change
// them.
bool writeWebp(const std::filesystem::path& file, int width, int height) {
    if (!vipsReady()) return vipsFail("vips_init");
    Image image = testPattern(width, height);
    if (!image) return vipsFail("pattern");
    if (vips_webpsave(image.get(), file.c_str(), "lossless", TRUE, nullptr) != 0) return vipsFail("webpsave");
    return true;
}

// Asks for the TIFF variant with 64-bit offsets. It is used here even for a tiny picture, so that
// readers can be tested on the format without a huge file.
bool writeBigTiff(const std::filesystem::path& file, int width, int height) {
    if (!vipsReady()) return vipsFail("vips_init");
    Image image = testPattern(width, height);
    if (!image) return vipsFail("pattern");
    if (vips_tiffsave(image.get(), file.c_str(), "bigtiff", TRUE, nullptr) != 0) return vipsFail("tiffsave");
    return true;
}

bool writeJxl(const std::filesystem::path& file, int width, int height, bool container) {
    if (!vipsReady()) return vipsFail("vips_init");
    // JPEG XL support is optional in libvips, so the operation is looked up by name first. Its
    // absence gives false with no recorded failure. The lookup has to follow the start-up, which
    // registers the operations.
    if (!vips_type_find("VipsOperation", "jxlsave")) return false;
    Image image = testPattern(width, height);
    if (!image) return vipsFail("pattern");
    void* buffer = nullptr;
    size_t length = 0;
    if (vips_jxlsave_buffer(image.get(), &buffer, &length, "lossless", TRUE, nullptr) != 0) return vipsFail("jxlsave");
    std::string codeStream(static_cast<const char*>(buffer), length);
    // libvips allocated the buffer with GLib, so GLib frees it, after the bytes have been copied
    // into the string.
    g_free(buffer);
    if (!container) {
        writeBytes(file, codeStream);
        return true;
    }
    // A box is its size, a four-letter type and the payload. The size is big-endian and includes
    // these eight leading bytes, so the four-byte signature payload makes a box of 12.
    auto box = [](const char* type, const std::string& payload) {
        const uint32_t size = uint32_t(8 + payload.size());
        std::string out = {char(size >> 24), char(size >> 16), char(size >> 8), char(size)};
        return out + std::string(type, 4) + payload;
    };
    // The signature box must come first and the file type second, with the image data after them.
    // The file type payload holds null bytes, so its length of 12 is spelled out; otherwise it
    // would end at the first null.
    writeBytes(file, box("JXL ", "\x0D\x0A\x87\x0A") + box("ftyp", std::string("jxl \0\0\0\0jxl ", 12)) +
                         box("jxlc", codeStream));
    return true;
}

// Writes an uncompressed 24-bit bitmap by hand, so the pixel bytes are known exactly and no image
// library takes part.
void writeBmp(const std::filesystem::path& file, int width, int height) {
    // Rows are padded to a multiple of four bytes. A width of 5 needs 15 bytes and gets (15 + 3) /
    // 4 * 4 = 16, while 64 needs 192 and gets no padding.
    const uint32_t rowBytes = uint32_t(width * 3 + 3) / 4 * 4;
    const uint32_t pixelBytes = rowBytes * uint32_t(height);
    std::string out;
    auto le = [&out](uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) out.push_back(char(v >> (8 * i)));
    };
    out += "BM";
    // The pixels follow 14 bytes of file header and 40 of picture header, hence 54 here and as the
    // pixel offset below. A 64 by 48 picture has 192 * 48 = 9216 pixel bytes and a total of 9270.
    le(54 + pixelBytes, 4);
    le(0, 4);
    le(54, 4);
    le(40, 4);
    le(uint32_t(width), 4);
    // A positive height means that rows are stored from the bottom up, so row 0 of the loop below
    // is the lowest line of the picture.
    le(uint32_t(height), 4);
    le(1, 2);
    le(24, 2);
    le(0, 4);
    le(pixelBytes, 4);
    le(2835, 4);
    le(2835, 4);
    le(0, 4);
    le(0, 4);
    for (int row = 0; row < height; ++row) {
        std::string line(rowBytes, '\0');
        for (int col = 0; col < width; ++col) {
            // Bitmaps store blue, green, red. Blue grows by 4 a column and green by 4 a row, both
            // starting again at 0 after 64 steps, while red stays at 128.
            line[size_t(col) * 3] = char(col * 4);
            line[size_t(col) * 3 + 1] = char(row * 4);
            line[size_t(col) * 3 + 2] = char(128);
        }
        out += line;
    }
    writeBytes(file, out);
}

// Looks the encoder up before anything is created, so a missing one is reported by name and leaves
// no file behind. Unlike the HEIC writers, this counts as a test failure.
bool writeMovie(const std::filesystem::path& file, const char* muxer, const char* codecName) {
    const AVCodec* encoder = avcodec_find_encoder_by_name(codecName);
    if (!encoder) {
        ADD_FAILURE() << "no encoder " << codecName;
        return false;
    }
    // Motion JPEG takes full-range pixels and the other codecs used here the ordinary 4:2:0
    // format, so the choice follows the codec and not the container.
    const bool fullRange = encoder->id == AV_CODEC_ID_MJPEG;
    return writeMedia(
        file, muxer, encoder->id,
        [fullRange](AVCodecContext* c) {
            c->width = 64;
            c->height = 48;
            c->pix_fmt = fullRange ? AV_PIX_FMT_YUVJ420P : AV_PIX_FMT_YUV420P;
            c->time_base = AVRational{1, 10};
            c->framerate = AVRational{10, 1};
            c->bit_rate = 200000;
        },
        3,
        [](AVFrame* f, int index) {
            for (int plane = 0; plane < 3; ++plane) {
                const int h = plane == 0 ? f->height : f->height / 2;
                for (int row = 0; row < h; ++row)
                    std::fill_n(f->data[plane] + row * f->linesize[plane], f->linesize[plane],
                                uint8_t(plane == 0 ? 40 * index + row : 128));
            }
        },
        {});
}

// Writes an upright movie next to the target, then copies its compressed packets into the target
// and adds a rotation to the video stream. The pictures are not encoded again, so width and height
// describe them before the turn.
bool writeRotatedMovie(const std::filesystem::path& file, int width, int height, int degrees) {
    // concat appends to the whole name, so clip.mov becomes clip.mov.plain.mov, in the same folder
    // and different from the target.
    const auto plain = std::filesystem::path(file).concat(".plain.mov");
    GeneratedVideo::write(test::systemFiles(), test::systemIdentifiers(), 3, plain, width, height, 0.25, 8);
    // Copy the packets into a new file whose video stream carries the turn.
    AVFormatContext* input = nullptr;
    if (avformat_open_input(&input, plain.c_str(), nullptr, nullptr) < 0 ||
        avformat_find_stream_info(input, nullptr) < 0) {
        ADD_FAILURE() << "cannot reopen " << plain;
        // Accepts the null pointer that a failed open leaves behind, so one branch serves both a
        // failed open and a failed stream search.
        avformat_close_input(&input);
        return false;
    }
    AVFormatContext* output = nullptr;
    bool ok = avformat_alloc_output_context2(&output, nullptr, "mov", file.c_str()) >= 0;
    // Makes one output stream for each input stream in the same order. The copy loop depends on
    // this when it uses a packet's stream number as the index on both sides.
    for (unsigned i = 0; ok && i < input->nb_streams; ++i) {
        AVStream* stream = avformat_new_stream(output, nullptr);
        ok = stream && avcodec_parameters_copy(stream->codecpar, input->streams[i]->codecpar) >= 0;
        if (!ok) break;
        // The tag copied from the input belongs to that container. Zero lets the muxer choose the
        // one that suits its own.
        stream->codecpar->codec_tag = 0;
        stream->time_base = input->streams[i]->time_base;
        if (input->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
            // The matrix is nine 32-bit numbers, 36 bytes, owned by the stream and freed with it.
            // It has to be in place before the header is written, as it is part of the stream's
            // description.
            auto* matrix = reinterpret_cast<int32_t*>(
                av_stream_new_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, sizeof(int32_t) * 9));
            ok = matrix != nullptr;
            // The display matrix turns counter-clockwise for positive angles.
            if (ok) av_display_rotation_set(matrix, -double(degrees));
        }
    }
    ok = ok && avio_open(&output->pb, file.c_str(), AVIO_FLAG_WRITE) >= 0;
    ok = ok && avformat_write_header(output, nullptr) >= 0;
    AVPacket* packet = av_packet_alloc();
    while (ok && av_read_frame(input, packet) >= 0) {
        // Must come after the header, since writing it may change the output's time base. Without
        // the conversion the movie would run too fast or too slow whenever the two bases differ.
        av_packet_rescale_ts(packet, input->streams[packet->stream_index]->time_base,
                             output->streams[packet->stream_index]->time_base);
        // The byte position refers to the input file and means nothing in the new one; -1 marks it
        // as unknown.
        packet->pos = -1;
        ok = av_interleaved_write_frame(output, packet) >= 0;
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    ok = ok && av_write_trailer(output) >= 0;
    // Both checks are needed: the output is null if the muxer could not be made, and its file is
    // null if it was never opened.
    if (output && output->pb) avio_closep(&output->pb);
    avformat_free_context(output);
    avformat_close_input(&input);
    // Runs after the input is closed, and whether or not the copy succeeded, so that the folder
    // does not keep the intermediate movie.
    std::filesystem::remove(plain);
    if (!ok) ADD_FAILURE() << "could not write " << file;
    return ok;
}

// Replaces the whole file. Binary mode and the string's own length keep null bytes and line breaks
// as they are. Trouble is recorded as a test failure instead of being returned, so callers get no
// result to check.
void writeBytes(const std::filesystem::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) ADD_FAILURE() << "cannot write " << file;
}

} // namespace pelorin::test

/*
 * Opens a movie or audio file with FFmpeg, restricted to local files and a fixed list of demuxers,
 * and gathers its tags, attached pictures, duration and displayed size into one MetadataValue.
 * readMovie drives the work: container tags come first, then each stream's, then each chapter's,
 * with one budget and one item list shared by them, so earlier sources have first claim on the
 * caps. Failing to open or probe the file throws MediaReadError, and a requested stop ends the
 * read between steps.
 */
#include "PelorinMedia/Reading/MovieReader.h"

#include "PelorinMedia/Reading/EmbeddedMetadata.h"
#include "PelorinMedia/Reading/MediaLibraries.h"
#include "PelorinMedia/Reading/MetadataResult.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/dict.h>
#include <libavutil/display.h>
#include <libavutil/error.h>
}

#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>

namespace pelorin::reading {

namespace {

// av_strerror reports failure for a code it has no description of; a fixed sentence then stands
// in.
std::string ffmpegMessage(int code) {
    char buffer[AV_ERROR_MAX_STRING_SIZE] = {};
    if (av_strerror(code, buffer, sizeof buffer) != 0) return "The media file could not be read.";
    return buffer;
}

struct FormatContextRelease {
    // avformat_close_input wants the address of the pointer so that it can null it, and gets that
    // of the local copy.
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};

// A missing value becomes null and the item stays, so a picture too large for the caps is still
// listed with its MIME type.
MetadataValue movieItem(const std::string& format, const std::string& identifier, const std::string& dataType,
                        const std::optional<PlatformValue>& value) {
    return MetadataValue::object({
        {"format", MetadataValue::string(format)},
        {"identifier", MetadataValue::string(identifier)},
        {"dataType", MetadataValue::string(dataType)},
        {"value", value ? metadataValueFromPlatform(*value) : MetadataValue::null()},
    });
}

void appendTags(MetadataValue::Array& items, const std::string& format, const AVDictionary* tags, ResultBudget& budget) {
    const AVDictionaryEntry* entry = nullptr;
    // An empty key with AV_DICT_IGNORE_SUFFIX matches each entry, and passing the previous entry
    // resumes after it. The member cap counts the whole shared list, not this call's share.
    while ((entry = av_dict_get(tags, "", entry, AV_DICT_IGNORE_SUFFIX)) && items.size() < kMaxMembers) {
        const std::string key = keyText(entry->key ? entry->key : "");
        auto value = textValue(entry->value ? entry->value : "", budget);
        // A tag that does not fit is skipped and the walk goes on, since a smaller one may still
        // fit.
        if (!value || !budget.take(key.size())) continue;
        items.push_back(movieItem(format, key, "", value));
    }
}

// Demuxers a photo library's movies and audio come in. Playlists and
// concatenation formats are left out: they would open other files or URLs
// named inside the file.
constexpr const char* kAllowedDemuxers =
    "mov,mp4,m4a,3gp,3g2,mj2,avi,mp3,wav,aiff,caf,matroska,webm,mpegts,mpegtsraw,flac,ogg,aac,asf,mpeg,dv,amr,w64";

/// The pixel size of the first video stream (an attached cover picture is
/// none) as it is shown: a stream turned a quarter turn by its display matrix
/// or its "rotate" tag has width and height swapped.
std::optional<std::pair<int64_t, int64_t>> displayedVideoSize(const AVFormatContext& context) {
    for (unsigned i = 0; i < context.nb_streams; ++i) {
        const AVStream* stream = context.streams[i];
        if (stream->codecpar->codec_type != AVMEDIA_TYPE_VIDEO || (stream->disposition & AV_DISPOSITION_ATTACHED_PIC))
            continue;
        const int64_t width = stream->codecpar->width, height = stream->codecpar->height;
        // A video stream without usable dimensions is passed over in favour of a later one.
        if (width <= 0 || height <= 0) continue;
        double degrees = 0;
        size_t matrixSize = 0;
        // The matrix wins over the tag, which is consulted only when the matrix is absent or
        // shorter than its nine 32-bit values (36 bytes).
        if (const uint8_t* matrix = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, &matrixSize);
            matrix && matrixSize >= 9 * sizeof(int32_t)) {
            int32_t values[9];
            std::memcpy(values, matrix, sizeof values);
            degrees = av_display_rotation_get(values);
        } else if (const AVDictionaryEntry* rotate = av_dict_get(stream->metadata, "rotate", nullptr, 0);
                   rotate && rotate->value) {
            // from_chars ignores the process locale and leaves degrees at 0 when the tag is not a
            // number.
            std::from_chars(rotate->value, rotate->value + std::strlen(rotate->value), degrees);
        }
        // The remainder folds the angle into -90 to 90: 90 and 270 give 90 and -90, so 1920 × 1080
        // becomes 1080 × 1920, while 180 gives 0 and keeps the order. A singular matrix yields
        // not-a-number, which counts as unturned.
        const bool quarterTurn = std::isfinite(degrees) && std::abs(std::remainder(degrees, 180.0)) > 45.0;
        return quarterTurn ? std::pair(height, width) : std::pair(width, height);
    }
    return std::nullopt;
}

} // namespace

MetadataValue readMovie(const std::filesystem::path& file, const std::stop_token& stop) {
    ResultBudget budget;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    av_dict_set(&options, "format_whitelist", kAllowedDemuxers, 0);
    AVFormatContext* opened = nullptr;
    // "file:" keeps a name such as "concat:a|b" or "http:..." a plain file.
    const std::string url = "file:" + std::filesystem::absolute(file).string();
    const int status = avformat_open_input(&opened, url.c_str(), nullptr, &options);
    // avformat_open_input leaves the options it did not use in the dictionary, so it is freed
    // before the status check can throw.
    av_dict_free(&options);
    if (status < 0) throw MediaReadError(ffmpegMessage(status));
    std::unique_ptr<AVFormatContext, FormatContextRelease> context(opened);
    // Probing reads packets to fill in stream parameters and a duration the header may lack, so it
    // must precede the uses of both below.
    if (const int info = avformat_find_stream_info(context.get(), nullptr); info < 0)
        throw MediaReadError(ffmpegMessage(info));

    checkStop(stop);
    MetadataValue duration = MetadataValue::null();
    // FFmpeg counts in units of AV_TIME_BASE, a millionth of a second: 12,500,000 becomes 12.5. An
    // unknown duration stays null.
    if (context->duration != AV_NOPTS_VALUE && context->duration >= 0)
        duration = MetadataValue::number(double(context->duration) / AV_TIME_BASE);

    MetadataValue::Array items;
    appendTags(items, "format", context->metadata, budget);
    for (unsigned i = 0; i < context->nb_streams; ++i) {
        checkStop(stop);
        const AVStream* stream = context->streams[i];
        const std::string format = "stream:" + std::to_string(i);
        appendTags(items, format, stream->metadata, budget);
        if ((stream->disposition & AV_DISPOSITION_ATTACHED_PIC) && stream->attached_pic.data &&
            stream->attached_pic.size > 0 && items.size() < kMaxMembers) {
            const AVCodecDescriptor* codec = avcodec_descriptor_get(stream->codecpar->codec_id);
            // The descriptor, its list of MIME types and the first entry may each be null; the
            // type is then left empty.
            const std::string mime = codec && codec->mime_types && codec->mime_types[0] ? codec->mime_types[0] : "";
            items.push_back(movieItem(format, "attached_pic", mime,
                                      bytesValue(stream->attached_pic.data, size_t(stream->attached_pic.size),
                                                 budget)));
        }
    }
    for (unsigned i = 0; i < context->nb_chapters; ++i)
        appendTags(items, "chapter:" + std::to_string(i), context->chapters[i]->metadata, budget);

    MetadataValue::Object result{
        {"extractor", MetadataValue::string("AVFoundation")},
        {"durationSeconds", duration},
        {"items", MetadataValue::array(std::move(items))},
    };
    // Audio files have no such size, and the two keys are then absent, whereas durationSeconds is
    // present even when null.
    if (const auto size = displayedVideoSize(*context)) {
        result.emplace("pixelWidth", MetadataValue::integer(size->first));
        result.emplace("pixelHeight", MetadataValue::integer(size->second));
    }
    return MetadataValue::object(std::move(result));
}

} // namespace pelorin::reading

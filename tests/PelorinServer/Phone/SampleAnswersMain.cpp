// pelorin_sample_answers: what the sample library answers, from a process of
// its own, for the end-to-end test of `pelorin_serve --sample`. Reads one
// command a line from standard input and writes one JSON line for each:
//
//   GET /v1/assets?cursor=200   -> {"status": 200, "body": "<base64>"} or
//                                  {"status": 200, "media": {...}}
//   jpeg SEED WIDTH HEIGHT      -> {"sha256": "<hex>"} of the cache's JPEG
//   probe FILE                  -> {"format", "codec", "width", "height",
//                                   "duration"} as FFmpeg reads the movie
//
//   pelorin_sample_answers --now SECONDS

#include "PelorinCore/Foundation/Base64.h"
#include "PelorinCore/Foundation/Crypto.h"
#include "PelorinCore/Sample/SampleLibrary.h"
#include "PelorinMedia/Generated/GeneratedPhoto.h"
#include "PelorinMedia/Generated/SampleMediaCache.h"
#include "PelorinServer/Routes/SampleLibraryService.h"

#include <nlohmann/json.hpp>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <iostream>
#include <sstream>
#include <string>

namespace pelorin {
namespace {

nlohmann::json answer(const SampleLibrary& library, const std::string& method, const std::string& target) {
    const std::string path = target.substr(0, target.find('?'));
    const auto response = library.respond(method, path, sampleQueryItems(target));
    if (const auto* body = std::get_if<SampleLibrary::JsonBody>(&response))
        return {{"status", 200}, {"body", base64::encode(std::string_view(body->bytes))}};
    if (const auto* status = std::get_if<SampleLibrary::Status>(&response)) return {{"status", status->code}};
    const auto& media = std::get<SampleLibrary::Media>(response);
    return {{"status", 200},
            {"media",
             {{"assetID", media.assetID},
              {"seed", media.seed},
              {"video", media.kind.isVideo},
              {"pixelWidth", media.pixelWidth},
              {"pixelHeight", media.pixelHeight},
              {"contentType", media.contentType},
              {"cacheName", media.cacheName}}}};
}

nlohmann::json jpeg(int64_t seed, int64_t width, int64_t height) {
    const auto bytes = GeneratedPhoto::jpegData(seed, width, height, SampleMediaCache::jpegQuality, std::nullopt);
    if (!bytes) return {{"error", "no JPEG"}};
    return {{"sha256", crypto::sha256Hex(std::span<const uint8_t>(*bytes))}};
}

nlohmann::json probe(const std::string& file) {
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, file.c_str(), nullptr, nullptr) < 0) return {{"error", "cannot open"}};
    nlohmann::json out = {{"error", "no video stream"}};
    if (avformat_find_stream_info(format, nullptr) >= 0) {
        for (unsigned i = 0; i < format->nb_streams; ++i) {
            const AVCodecParameters* codec = format->streams[i]->codecpar;
            if (codec->codec_type != AVMEDIA_TYPE_VIDEO) continue;
            out = {{"format", format->iformat->name},
                   {"codec", avcodec_get_name(codec->codec_id)},
                   {"width", codec->width},
                   {"height", codec->height},
                   {"duration", static_cast<double>(format->duration) / AV_TIME_BASE}};
            break;
        }
    }
    avformat_close_input(&format);
    return out;
}

} // namespace
} // namespace pelorin

int main(int argc, char** argv) {
    if (argc != 3 || std::string(argv[1]) != "--now") {
        std::cerr << "usage: pelorin_sample_answers --now SECONDS" << std::endl;
        return 2;
    }
    const pelorin::SampleLibrary library(pelorin::Date(std::stod(argv[2])));
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        nlohmann::json out;
        if (command == "jpeg") {
            int64_t seed = 0, width = 0, height = 0;
            words >> seed >> width >> height;
            out = pelorin::jpeg(seed, width, height);
        } else if (command == "probe") {
            std::string file;
            std::getline(words >> std::ws, file);
            out = pelorin::probe(file);
        } else {
            std::string target;
            words >> target;
            out = pelorin::answer(library, command, target);
        }
        std::cout << out.dump() << std::endl;
    }
    return 0;
}

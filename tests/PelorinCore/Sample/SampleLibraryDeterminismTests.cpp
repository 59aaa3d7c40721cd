#include "PelorinCore/Sample/SampleLibrary.h"

#include "PelorinCore/Foundation/Crypto.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace pelorin {
namespace {

// Sets TZ for the test's duration; the search's year word reads it.
class ProcessZone {
public:
    explicit ProcessZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) previous_ = old;
        setenv("TZ", zone, 1);
    }
    ~ProcessZone() {
        if (previous_) setenv("TZ", previous_->c_str(), 1);
        else unsetenv("TZ");
    }

private:
    std::optional<std::string> previous_;
};

struct SampleRequest {
    std::string method;
    std::string path;
    std::vector<SampleLibrary::QueryItem> query;
};

// Every route, every item with its locations and media, every page and the
// search words, plus the refusals.
std::vector<SampleRequest> fixedRequests(const SampleLibrary& sample) {
    std::vector<SampleRequest> out;
    for (const char* route : {"info", "albums", "people", "places", "events", "years", "stats", "storage"})
        out.push_back({"GET", std::string("/v1/") + route, {}});
    for (const char* cursor : {"0", "100", "200", "300", "336", "337"})
        out.push_back({"GET", "/v1/assets", {{"cursor", cursor}, {"limit", "100"}}});
    for (const auto& record : sample.records()) {
        const std::string base = "/v1/assets/" + record.id;
        for (const char* tail : {"", "/locations", "/thumb/256", "/thumb/1600", "/file/original"})
            out.push_back({"GET", base + tail, {}});
    }
    for (const char* q : {"beach", "Beach 2024", "sun", "chic", "video", "2019 video", "x", "", "golden hour"})
        out.push_back({"GET", "/v1/search", {{"q", q}, {"limit", "500"}}});
    out.push_back({"GET", "/v1/assets", {{"from", "1600000000.5"}, {"until", "1700000000"}, {"limit", "500"}}});
    out.push_back({"GET", "/v1/assets", {{"album", "Sunsets"}, {"favorite", "1"}}});
    out.push_back({"PUT", "/v1/info", {}});
    out.push_back({"POST", "/v1/info", {}});
    return out;
}

std::string answerHash(const SampleLibrary& sample) {
    std::string all;
    for (const SampleRequest& r : fixedRequests(sample)) {
        std::string query;
        for (const auto& item : r.query) query += item.name + "=" + item.value.value_or("") + "&";
        all += r.method + " " + r.path + "?" + query + "\n";
        const auto response = sample.respond(r.method, r.path, r.query);
        if (const auto* body = std::get_if<SampleLibrary::JsonBody>(&response)) {
            all += "200\n" + body->bytes + "\n";
        } else if (const auto* media = std::get_if<SampleLibrary::Media>(&response)) {
            all += "200\n" + media->assetID + " " + std::to_string(media->seed) + " " +
                   (media->kind.isVideo ? "video" : "image " + std::to_string(media->kind.longestSide)) + " " +
                   std::to_string(media->pixelWidth) + "x" + std::to_string(media->pixelHeight) + " " +
                   media->contentType + " " + media->cacheName + "\n";
        } else {
            all += std::to_string(std::get<SampleLibrary::Status>(response).code) + "\n";
        }
    }
    return crypto::sha256Hex(std::string_view(all));
}

// The answers to a fixed list of requests, byte for byte, in any zone and
// (run again under the comma-decimal locale) any number format. The zones
// are UTC, the earliest (UTC+14) and a western one with daylight saving; no
// sample item lies near a year's end, so the year word agrees in all three.
TEST(SampleLibraryDeterminism, AnswersAreTheSameInEveryZone) {
    const SampleLibrary sample(test::at("2026-03-01T12:00:00Z"));
    for (const char* zone : {"UTC", "Pacific/Kiritimati", "America/Los_Angeles"}) {
        const ProcessZone pinned(zone);
        EXPECT_EQ(answerHash(sample), "909d7f6e31db1aaed23aee00c9f0b2fd7244ac2eb702006e03df1c8682086914") << zone;
    }
}

} // namespace
} // namespace pelorin

// The sample library's service keeps each JSON answer it encoded: what it
// sends, kept or fresh, must stay byte for byte the library's own answer.

#include "PelorinServer/Routes/SampleLibraryService.h"

#include "PelorinMedia/Generated/SampleMediaCache.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <string>

namespace pelorin {
namespace {

HttpRequest sampleServiceRequest(const std::string& method, const std::string& target) {
    HttpRequest request;
    request.method = method;
    setTarget(request, target);
    return request;
}

class SampleLibraryServiceTest : public ::testing::Test {
protected:
    test::TempDir dir;
    SampleLibrary library{test::at("2026-03-01T12:00:00Z")};
    SampleMediaCache cache{test::systemFiles(), test::systemIdentifiers(), dir.path() / "cache"};
    SampleLibraryService service{library, cache, test::systemFiles()};

    // The library's own answer to the request as the service reads it.
    SampleLibrary::Response direct(const HttpRequest& request) const {
        return library.respond(request.method, request.path, sampleQueryItems(request.target));
    }
};

// Asked twice, each request gets the library's answer both times; the second
// time a JSON answer comes from what was kept (also to the server's prompt
// call), and nothing else is kept. Requests that read the same but differ
// (an item without a value, "+" against a space, a doubled slash) keep
// answers of their own.
TEST_F(SampleLibraryServiceTest, KeptAnswersAreTheLibrarysOwnByteForByte) {
    const struct {
        const char* method;
        const char* target;
    } requests[] = {
        {"GET", "/v1/albums"},
        {"GET", "//v1//albums"},
        {"GET", "/v1/assets?limit=3&cursor=6"},
        {"GET", "/v1/assets?limit=3&cursor=6&favorite"},
        {"GET", "/v1/assets?limit=3&favorite=1"},
        {"GET", "/v1/search?q=beach+2019"},
        {"GET", "/v1/search?q=beach%202019"},
        {"GET", "/v1/search?q=beach"},
        {"GET", "/v1/assets/SAMPLE-0001"},
        {"GET", "/v1/assets/SAMPLE-0001/locations"},
        {"GET", "/v1/storage"},
        {"GET", "/v1/assets?cursor=abc"},
        {"PUT", "/v1/albums"},
        {"GET", "/v2/info"},
    };
    size_t json = 0;
    for (int round = 0; round < 2; ++round) {
        for (const auto& r : requests) {
            SCOPED_TRACE(std::string(r.method) + " " + r.target + " round " + std::to_string(round));
            const HttpRequest request = sampleServiceRequest(r.method, r.target);
            const auto expected = direct(request);
            const auto prompt = service.keptResponse(request);
            const HttpResponse answer = service.handle(request);
            if (const auto* body = std::get_if<SampleLibrary::JsonBody>(&expected)) {
                EXPECT_EQ(answer.head.status, 200);
                EXPECT_EQ(answer.body, body->bytes);
                ASSERT_EQ(prompt.has_value(), round == 1);
                if (prompt) {
                    EXPECT_EQ(prompt->body, body->bytes);
                }
                json += round == 0;
            } else {
                EXPECT_EQ(answer.head.status, std::get<SampleLibrary::Status>(expected).code);
                EXPECT_EQ(answer.body, "");
                EXPECT_FALSE(prompt);
            }
        }
    }
    EXPECT_EQ(service.keptAnswers(), json);
}

// Every request can be different, so what is kept has a bound: past it the
// kept answers are let go and keeping starts again, and answers stay right.
TEST_F(SampleLibraryServiceTest, KeepsNoMoreThanItsBound) {
    for (size_t i = 0; i <= SampleLibraryService::maxKeptAnswers; ++i)
        service.handle(sampleServiceRequest("GET", "/v1/people?n=" + std::to_string(i)));
    EXPECT_EQ(service.keptAnswers(), 1u);
    const HttpRequest albums = sampleServiceRequest("GET", "/v1/albums?n=last");
    EXPECT_EQ(service.handle(albums).body, std::get<SampleLibrary::JsonBody>(direct(albums)).bytes);
    EXPECT_EQ(service.keptAnswers(), 2u);
}

} // namespace
} // namespace pelorin

#include "PelorinServer/Http/Router.h"

#include <gtest/gtest.h>

namespace pelorin {
namespace {

HttpRequest requestFor(const std::string& method, const std::string& path) {
    HttpRequest request;
    request.method = method;
    request.target = path;
    request.path = path;
    return request;
}

TEST(Router, MatchesRawSegmentsAndRunsTheGuardFirst) {
    Router router;
    int guarded = 0;
    const auto echo = [](const HttpRequest&, const RouteParameters& p) {
        HttpResponse r;
        for (const auto& [k, v] : p) r.body += k + "=" + v + ";";
        return r;
    };
    router.add("GET", "/v1/info", echo);
    router.add("GET", "/v1/assets/:id", echo, [&](const HttpRequest& r) {
        ++guarded;
        if (r.header("authorization") == nullptr) throw HttpError(401);
    });
    router.add("GET", "/v1/assets/:id/file/:role", echo);

    HttpRequest signedRequest = requestFor("GET", "/v1/assets/a%2Fb");
    signedRequest.headers["authorization"] = "x";
    EXPECT_EQ(router.handle(signedRequest).body, "id=a%2Fb;");
    EXPECT_EQ(router.handle(requestFor("GET", "/v1/assets/x/file/original")).body, "id=x;role=original;");
    try {
        router.handle(requestFor("GET", "/v1/assets/a"));
        ADD_FAILURE();
    } catch (const HttpError& e) {
        EXPECT_EQ(e.status(), 401);
    }
    EXPECT_EQ(guarded, 2);

    for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/v1/assets/a/b"}, {"GET", "/v1/assets/"}, {"POST", "/v1/info"}, {"GET", "/V1/info"},
             {"GET", "/v1/info/"}, {"GET", "/v1/assets/../info"}, {"GET", "v1/info"}}) {
        try {
            router.handle(requestFor(method, path));
            ADD_FAILURE() << method << " " << path;
        } catch (const HttpError& e) {
            EXPECT_EQ(e.status(), 404) << path;
        }
    }
    EXPECT_EQ(guarded, 2) << "an unmatched path never reaches a guard";
}

TEST(Router, PercentDecodingIsStrict) {
    EXPECT_EQ(percentDecoded("a%2Fb%C3%A9"), "a/b\xC3\xA9");
    EXPECT_EQ(percentDecoded("%00"), std::string(1, '\0'));
    for (const char* bad : {"%", "%2", "%zz", "a%2", "%G0"}) EXPECT_FALSE(percentDecoded(bad)) << bad;
}

} // namespace
} // namespace pelorin

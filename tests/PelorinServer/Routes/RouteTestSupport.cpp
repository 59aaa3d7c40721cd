/*
 * Builds the small library that the route tests share and runs requests against it in memory. The
 * constructor writes the files, stores items that point at them, fills in the server and pairs one
 * phone. `signedCall` adds that phone's signature and passes on to `call`, which runs the router
 * and turns a plain, streamed or failed response into one `RouteAnswer`. The signatures and
 * invites made here take their time from the scripted clock, so a test can move it to age them.
 */
#include "Routes/RouteTestSupport.h"

#include "PelorinCore/Coding/JSONCoding.h"
#include "PelorinCore/Media/ThumbnailProvider.h"
#include "PelorinCore/Pairing/RequestSigner.h"
#include "PelorinServer/Routes/LibraryRoutes.h"

#include <fstream>

namespace pelorin::test {

namespace {

void writeBytes(const std::filesystem::path& path, size_t size) {
    std::filesystem::create_directories(path.parent_path());
    std::string bytes(size, '\0');
    // The pattern repeats every 251 bytes, so byte 251 is 0 again. As 251 is prime, blocks of 256
    // or 4096 bytes do not line up with it, and a range read from a wrong block offset shows.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 251);
    std::ofstream(path, std::ios::binary) << bytes;
}

// Every item gets the same date and a single resource, the original. Without a path the resource
// still exists but has no file to point at.
AssetRecord item(const std::string& id, MediaKind kind, std::optional<std::string> path, int64_t size = 1000) {
    AssetRecord r;
    r.id = id;
    r.kind = kind;
    r.creationDate = Date(1685577600);  // 2023-06-01
    r.pixelWidth = 4;
    r.pixelHeight = 3;
    ResourceFile file;
    file.role = ResourceRole::original;
    // The name has to be read before the next statement moves `path` away.
    file.originalFilename = path ? std::filesystem::path(*path).filename().string() : "x.jpg";
    file.relativePath = std::move(path);
    file.byteSize = size;
    r.resources.push_back(file);
    return r;
}

// Gives the same file for every item and size, so thumbnail tests need no image decoding.
class FileThumbnails final : public ThumbnailProvider {
public:
    explicit FileThumbnails(std::filesystem::path file) : file_(std::move(file)) {}
    std::filesystem::path thumbnail(const AssetRecord&, ThumbnailSize) override { return file_; }

private:
    std::filesystem::path file_;
};

} // namespace

// Compares names exactly, case included, and returns the first match.
std::optional<std::string> RouteAnswer::field(std::string_view name) const {
    for (const auto& [k, v] : fields)
        if (k == name) return v;
    return std::nullopt;
}

std::string RouteAnswer::message() const {
    if (body.empty()) return "";
    // Parsing with exceptions off gives a discarded value for bad JSON. That is no object, so the
    // next check turns it into an empty message.
    const Json json = Json::parse(body, nullptr, false);
    if (!json.is_object() || !json.contains("error")) return "";
    return json["error"].value("message", "");
}

FolderServerFixture::FolderServerFixture() {
    const auto library = root.path() / "library";
    writeBytes(library / "2023" / "a.jpg", 1000);
    writeBytes(library / "2023" / "b.mov", 300000);
    writeBytes(library / "2023" / "empty.jpg", 0);
    writeBytes(root.path() / "secret.jpg", 10);
    writeBytes(root.path() / "outside" / "p.jpg", 10);
    writeBytes(root.path() / "thumb.jpg", 64);
    // A relative link target is resolved from the link's own folder, so this leads from
    // `library/2023` up to `secret.jpg` beside the library.
    std::filesystem::create_symlink("../../secret.jpg", library / "2023" / "link.jpg");
    std::filesystem::create_directory_symlink(root.path() / "outside", library / "linkdir");

    AssetRecord hidden = item("H/L0/001", MediaKind::photo, "2023/a.jpg");
    hidden.isHidden = true;
    AssetRecord favourite = item("A1/L0/001", MediaKind::photo, "2023/a.jpg");
    favourite.isFavorite = true;
    favourite.albums = {"Trip"};
    AssetRecord noPath = item("NOPATH", MediaKind::photo, std::nullopt);
    // LINK, DIRLINK, DOTS and ABS lead out of the library folder through a file link, a folder
    // link, a parent step and an absolute path. GONE names a file that was never written. Three
    // items, one of them hidden, share `a.jpg`.
    catalog->upsert({favourite, hidden, noPath, item("V/L0/001", MediaKind::video, "2023/b.mov", 300000),
                     item("caf\xC3\xA9/1", MediaKind::photo, "2023/a.jpg"), item("LINK", MediaKind::photo, "2023/link.jpg"),
                     item("DIRLINK", MediaKind::photo, "linkdir/p.jpg"), item("DOTS", MediaKind::photo, "../secret.jpg"),
                     item("ABS", MediaKind::photo, "/etc/passwd"), item("EMPTY", MediaKind::photo, "2023/empty.jpg", 0),
                     item("GONE", MediaKind::photo, "2023/missing.jpg")});

    server.layout = LibraryLayout(library);
    server.catalog = catalog;
    server.serverID = "SERVER-1";
    server.serverName = "Desk";
    server.thumbnails = std::make_shared<FileThumbnails>(root.path() / "thumb.jpg");
    // The server gets plain pointers to members of this fixture, and the callback captures `this`,
    // so the fixture must neither move nor end while the server is in use.
    server.pairing = &pairing;
    server.onPaired = [this](const std::string& name) { paired.push_back(name); };
    server.files = &systemFiles();
    server.identifiers = &systemIdentifiers();
    server.folders = &bookmarks;
    server.clock = &clock;
    router = makeLibraryRouter(server);
    // `signedCall` signs as this phone, and it is why device counts in the tests start at one.
    pairDevice(kDevice, deviceKey);
}

void FolderServerFixture::pairDevice(const std::string& id, const std::vector<uint8_t>& key) {
    catalog->addDevice(id, "Phone", key, clock);
}

// Replaces whatever invite was open. The caller gets a copy, which stays usable after the server
// has taken or dropped its own.
PairingInvite FolderServerFixture::openInvite(double ttl) {
    const auto pin = CertificatePin::fromCertificateDER(std::vector<uint8_t>{1, 2, 3});
    auto invite = std::make_shared<const PairingInvite>(
        PairingInvite::make("SERVER-1", "Desk", {"127.0.0.1:47820"}, pin, ttl, Date::now(clock)));
    pairing.set(invite);
    return *invite;
}

RouteAnswer FolderServerFixture::call(const std::string& method, const std::string& target,
                                      std::vector<std::pair<std::string, std::string>> headers,
                                      const std::string& body) {
    HttpRequest request;
    request.method = method;
    setTarget(request, target);
    for (auto& [name, value] : headers) {
        std::string lower = name;
        // Header names are stored in lower case, so `Range` becomes `range`. The cast matters
        // because `tolower` is undefined for negative values.
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        request.headers.emplace(lower, value);
    }
    request.body = body;

    HttpResponse response;
    try {
        response = router.handle(request);
    } catch (...) {
        // Failures in a handler become a response here, so tests see a status and not an
        // exception.
        response = failureResponse(std::current_exception());
    }
    RouteAnswer answer;
    if (!response.stream) {
        answer.status = response.head.status;
        answer.fields = response.head.fields;
        answer.body = response.body;
        // The announced length must match the bytes of the body.
        EXPECT_EQ(static_cast<size_t>(response.head.contentLength), response.body.size());
        return answer;
    }
    // Gathers a streamed answer and remembers whether its head has gone out, which decides how a
    // later failure is reported.
    struct Collector final : BodyWriter {
        RouteAnswer& out;
        bool began = false;
        int64_t length = 0;
        explicit Collector(RouteAnswer& o) : out(o) {}
        void begin(const HttpHead& head) override {
            began = true;
            out.status = head.status;
            out.fields = head.fields;
            length = head.contentLength;
        }
        void write(std::span<const uint8_t> bytes) override { out.body.append(bytes.begin(), bytes.end()); }
    } collector(answer);
    try {
        response.stream(collector);
        EXPECT_EQ(static_cast<size_t>(collector.length), answer.body.size());
    } catch (...) {
        // Once the head is out the status cannot be changed, so the answer keeps it with the bytes
        // so far and is marked as cut. Before that, the failure can still become a whole error
        // answer.
        if (collector.began) {
            answer.cut = true;
        } else {
            const HttpResponse failure = failureResponse(std::current_exception());
            answer.status = failure.head.status;
            answer.fields = failure.head.fields;
            answer.body = failure.body;
        }
    }
    return answer;
}

RouteAnswer FolderServerFixture::signedCall(const std::string& target,
                                            std::vector<std::pair<std::string, std::string>> headers, int64_t age,
                                            const std::string& method) {
    // Only the path is signed, still in its escaped form: `/v1/assets?limit=3` is signed as
    // `/v1/assets`. Without a query, `find` gives `npos` and the whole target is taken.
    const std::string path = target.substr(0, target.find('?'));
    // A positive `age` dates the signature back, so 300 signs as of 300 s ago, and a negative one
    // dates it ahead.
    headers.emplace_back("Authorization", RequestSigner::sign(method, path, kDevice, deviceKey,
                                                              Date::now(clock).adding(-static_cast<double>(age))));
    return call(method, target, std::move(headers));
}

} // namespace pelorin::test

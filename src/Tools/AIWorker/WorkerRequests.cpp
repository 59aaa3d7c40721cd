/*
 * Turns the JSON parameters of worker requests into checked values, runs the work and builds the
 * JSON replies. Small readers such as member, text and optionalNumber throw WorkerRequestError on
 * a missing key or wrong type, so bad parameters fail before the index is changed. For an index
 * request, refreshStored updates a stored row whose fingerprint still matches, while describeItem
 * builds a new row from the picture and leaves storing it to the caller. Queries go through
 * answer, which only reads the index and hands prompts to explanation, where text is assembled
 * from parsed metadata lines.
 */
#include "Tools/AIWorker/WorkerRequests.h"

#include "PelorinCore/Foundation/Crypto.h"
#include "PelorinMedia/Vision/ImageDescriptor.h"
#include "PelorinMedia/Vision/LocalVision.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

namespace pelorin::WorkerRequests {

namespace {

using nlohmann::json;

enum class PackFolder { cascades, tessdata };

// The views refer to string literals, so the table owns no memory. The digest is compared as text
// with the result of sha256HexOfFile, so a new entry must use the same letter case as the ones
// below.
struct PackFile {
    std::string_view pack;
    PackFolder folder;
    std::string_view name;
    std::string_view sha256;
};

// The classifier reads faces with OpenCV's cascades and words with
// Tesseract's English model, as Debian 12 ships them (opencv-data 4.6.0,
// tesseract-ocr-eng 4.1.0). The descriptor and the explanations are code, so
// the other packs need no file.
constexpr std::array<PackFile, 4> kPackFiles{{
    {"classifier", PackFolder::cascades, "haarcascade_frontalface_default.xml",
     "0f7d4527844eb514d4a4948e822da90fbb16a34a0bbbbc6adc6498747a5aafb0"},
    {"classifier", PackFolder::cascades, "haarcascade_profileface.xml",
     "b39a4a3be45539db146a7fc1d3e761a292c196eb88421185e6a615b3055e612d"},
    {"classifier", PackFolder::cascades, "haarcascade_frontalcatface.xml",
     "ac2bac934ef24284ef8a2b2e9d8e57eef84ac1d6943b4d11e5c9e8584dc069c8"},
    {"classifier", PackFolder::tessdata, "eng.traineddata",
     "7d4322bd2a7749724879683fc3912cb542f19906c83bcc1a52132556427170b2"},
}};

// The names install accepts. One without an entry in kPackFiles passes with no file checked; a
// pack entered only in kPackFiles would be refused as unknown.
constexpr std::array<std::string_view, 4> kPacks{"embedding", "classifier", "explanation", "explanation_plus"};

/// A thumbnail is at most 1600 pixels on a side; anything far larger is no
/// thumbnail.
constexpr std::streamoff kMaxImageBytes = 64 << 20;
/// Text reading and face detection see the thumbnail at this size at most.
constexpr int kLabelSide = 800;

constexpr std::string_view kPromptStart =
    "Describe these images and their visible relationship briefly. Do not infer a person's identity. Metadata "
    "may be incomplete. ";

// Returns a reference into params, which must outlive it. A key whose value is null counts as
// present and is left to the caller's type check.
const json& member(const json& params, const char* key) {
    if (!params.is_object() || !params.contains(key)) throw WorkerRequestError(std::string("Missing \"") + key + "\".");
    return params.at(key);
}

std::string text(const json& params, const char* key) {
    const json& value = member(params, key);
    if (!value.is_string()) throw WorkerRequestError(std::string("\"") + key + "\" must be text.");
    return value.get<std::string>();
}

// Only an absent key means no value: {"place": null} is an error, because text insists on a
// string.
std::optional<std::string> optionalText(const json& params, const char* key) {
    if (!params.contains(key)) return std::nullopt;
    return text(params, key);
}

std::optional<double> optionalNumber(const json& params, const char* key) {
    if (!params.contains(key)) return std::nullopt;
    const json& value = params.at(key);
    // The type test comes first because get<double>() throws the JSON library's own exception on a
    // non-number. Only finite values pass; a NaN date would never equal itself, and refreshStored
    // would then rewrite the row on each request.
    if (!value.is_number() || !std::isfinite(value.get<double>()))
        throw WorkerRequestError(std::string("\"") + key + "\" must be a number.");
    return value.get<double>();
}

std::size_t limit(const json& params) {
    const std::optional<double> value = optionalNumber(params, "limit");
    if (!value) return 100;
    // Clamped before the cast, as converting a negative or oversized double to an unsigned integer
    // is undefined. So -5 gives 0 (no hits), 2.7 gives 2 and 1e12 gives 10000.
    return static_cast<std::size_t>(std::clamp(*value, 0.0, 10000.0));
}

std::vector<std::uint8_t> readImage(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw WorkerRequestError("The image " + path.string() + " could not be opened.");
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    // Checked before the buffer is allocated, so a huge file costs no memory. A failed tellg
    // returns -1 and is caught here as well; a file of exactly 64 MiB still passes.
    if (size <= 0 || size > kMaxImageBytes) throw WorkerRequestError("The image " + path.string() + " is not a thumbnail.");
    in.seekg(0);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    in.read(reinterpret_cast<char*>(bytes.data()), size);
    // A file that shrank after it was measured ends the read early, which sets the fail state, so
    // a partly filled buffer is not returned.
    if (!in) throw WorkerRequestError("The image " + path.string() + " could not be read.");
    return bytes;
}

// Shrinks the longer side to `side` and keeps the proportions; smaller images come back as an
// unchanged copy and are never enlarged. With side 800, 1600x1200 becomes 800x600.
RasterImage atMost(const RasterImage& image, int side) {
    const int longest = std::max(image.width, image.height);
    if (longest <= side) return image;
    const double scale = static_cast<double>(side) / longest;
    RasterImage out;
    // A very narrow image could round to nothing: 4000x1 at side 800 gives a height of 0.2, which
    // rounds to 0 and is raised to 1.
    out.width = std::max(1, static_cast<int>(std::lround(image.width * scale)));
    out.height = std::max(1, static_cast<int>(std::lround(image.height * scale)));
    out.rgb.resize(static_cast<std::size_t>(out.width) * static_cast<std::size_t>(out.height) * 3);
    // Both matrices wrap the pixel buffers without copying and take the rows as tightly packed,
    // three bytes a pixel. The const_cast is there because cv::Mat takes a non-const pointer; the
    // source is only read.
    const cv::Mat source(image.height, image.width, CV_8UC3, const_cast<std::uint8_t*>(image.rgb.data()));
    cv::Mat target(out.height, out.width, CV_8UC3, out.rgb.data());
    // The target already has the requested size and type, so OpenCV writes straight into out.rgb.
    // Giving out.rgb a new size after the matrix was made would break that link.
    cv::resize(source, target, target.size(), 0, 0, cv::INTER_AREA);
    return out;
}

json hitsOf(const std::vector<std::string>& ids) {
    // Starting from an array makes an empty result "[]" and not null. The order of the ids is the
    // ranking and is kept.
    json hits = json::array();
    for (const auto& id : ids) hits.push_back({{"id", id}});
    return hits;
}

} // namespace

json connectionsReply(Connections found) {
    // Built from moved strings: a library of thousands of clusters sharing
    // places has tens of thousands of edges, and copying each name into the
    // reply took longer than finding the clusters.
    json::array_t clusters, edges;
    clusters.reserve(found.clusters.size());
    // The loops take non-const references so that strings can be moved out. After them `found`
    // holds only emptied strings, which is harmless as it was passed by value.
    for (VectorCluster& cluster : found.clusters) {
        json::object_t object;
        object.emplace("id", std::move(cluster.id));
        object.emplace("medoid", std::move(cluster.medoid));
        object.emplace("ids", json::array_t(std::make_move_iterator(cluster.ids.begin()),
                                            std::make_move_iterator(cluster.ids.end())));
        object.emplace("places", json::array_t(std::make_move_iterator(cluster.places.begin()),
                                               std::make_move_iterator(cluster.places.end())));
        object.emplace("title", std::move(cluster.title));
        clusters.emplace_back(std::move(object));
    }
    edges.reserve(found.edges.size());
    for (ClusterEdge& edge : found.edges) {
        json::object_t object;
        object.emplace("from", std::move(edge.from));
        object.emplace("to", std::move(edge.to));
        object.emplace("place", std::move(edge.place));
        object.emplace("fromCluster", std::move(edge.fromCluster));
        object.emplace("toCluster", std::move(edge.toCluster));
        edges.emplace_back(std::move(object));
    }
    json::object_t reply;
    reply.emplace("clusters", std::move(clusters));
    reply.emplace("edges", std::move(edges));
    return reply;
}

namespace {

// Gives "a", "a and b" or "a, b and c" for one, two or three items, and an empty string for none.
std::string listed(const std::vector<std::string>& items) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += i + 1 == items.size() ? " and " : ", ";
        out += items[i];
    }
    return out;
}

struct MetadataLine {
    std::vector<std::string> labels;
    std::optional<std::string> place;
};

/// The lines read back from "Stored labels: a, b; place: P" joined with
/// "; ". Labels hold no "; " or ", " of their own; a place may hold commas.
std::vector<MetadataLine> metadataLines(std::string_view metadata) {
    // Text before the first "Stored labels: " is skipped. For example "Stored labels: beach, sea;
    // place: Nice, France; Stored labels: beach; place: unknown" gives two lines: beach and sea at
    // "Nice, France", then beach without a place.
    constexpr std::string_view kLabels = "Stored labels: ", kPlace = "; place: ";
    std::vector<MetadataLine> lines;
    std::size_t at = metadata.find(kLabels);
    while (at != std::string_view::npos) {
        const std::size_t labelsStart = at + kLabels.size();
        const std::size_t placeAt = metadata.find(kPlace, labelsStart);
        // A line cut off before its place ends the reading; the lines found so far are kept.
        if (placeAt == std::string_view::npos) break;
        // The place ends only where "; Stored labels: " follows, not at the next comma or
        // semicolon, so such characters inside a place name are kept. The last place runs to the
        // end of the text.
        const std::size_t next = metadata.find(std::string("; ").append(kLabels), placeAt + kPlace.size());
        const std::size_t placeEnd = next == std::string_view::npos ? metadata.size() : next;
        MetadataLine line;
        std::string_view labels = metadata.substr(labelsStart, placeAt - labelsStart);
        while (!labels.empty()) {
            const std::size_t comma = labels.find(", ");
            // With no comma left, substr(0, npos) takes the whole rest as the last label, and the
            // view is then emptied to end the loop.
            const std::string_view label = labels.substr(0, comma);
            if (!label.empty()) line.labels.emplace_back(label);
            labels = comma == std::string_view::npos ? std::string_view() : labels.substr(comma + 2);
        }
        const std::string_view place = metadata.substr(placeAt + kPlace.size(), placeEnd - placeAt - kPlace.size());
        if (!place.empty() && place != "unknown") line.place = std::string(place);
        lines.push_back(std::move(line));
        // Steps over "; " so that `at` again points at the start of "Stored labels: ", as the top
        // of the loop expects.
        at = next == std::string_view::npos ? next : next + 2;
    }
    return lines;
}

} // namespace

// Stops at the first pack or file that fails, so a reply means that each listed file matched. An
// empty list succeeds with nothing checked.
json install(const json& params, const PackFolders& folders) {
    const json& packs = member(params, "packs");
    if (!packs.is_array()) throw WorkerRequestError("\"packs\" must be a list.");
    json checked = json::array();
    for (const json& pack : packs) {
        // The order matters: get<std::string>() may run only once the value is known to be a
        // string.
        if (!pack.is_string() || std::find(kPacks.begin(), kPacks.end(), pack.get<std::string>()) == kPacks.end())
            throw WorkerRequestError("Unknown pack: " + pack.dump());
        for (const PackFile& file : kPackFiles) {
            if (file.pack != pack.get<std::string>()) continue;
            const std::filesystem::path path =
                (file.folder == PackFolder::cascades ? folders.cascades : folders.tessdata) / file.name;
            std::string digest;
            // Whatever the hashing throws is turned into a WorkerRequestError that names the pack
            // and the path.
            try {
                digest = crypto::sha256HexOfFile(path);
            } catch (const std::exception&) {
                throw WorkerRequestError("The " + std::string(file.pack) + " pack needs " + path.string() +
                                         ", which could not be read.");
            }
            if (digest != file.sha256)
                throw WorkerRequestError(path.string() + " does not match the version the " + std::string(file.pack) +
                                         " pack was checked against.");
            checked.push_back(path.string());
        }
    }
    return {{"packs", packs}, {"checked", checked}};
}

std::pair<std::string, std::string> indexKey(const json& params) {
    std::string id = text(params, "id"), fingerprint = text(params, "fingerprint");
    if (id.empty()) throw WorkerRequestError("\"id\" must not be empty.");
    return {std::move(id), std::move(fingerprint)};
}

// True means that a row with this fingerprint exists, even if nothing had to be written.
bool refreshStored(const json& params, VectorIndex& index) {
    const auto [id, fingerprint] = indexKey(params);
    const VectorIndexEntry* stored = index.find(id);
    if (!stored || stored->fingerprint != fingerprint) return false;
    // Works on a copy because `stored` points into the index. The copy carries the descriptor,
    // labels and colours over into put, which replaces the whole row.
    VectorIndexEntry item = *stored;
    // A key missing from the request clears the stored value: a row placed in "Nice" loses its
    // place when "place" is absent.
    item.date = optionalNumber(params, "date");
    item.place = optionalText(params, "place");
    // Skips the database write when neither value differs.
    if (item.date != stored->date || item.place != stored->place) index.put(std::move(item));
    return true;
}

VectorIndexEntry describeItem(const json& params, LocalVision& vision) {
    VectorIndexEntry item;
    // All text and number parameters are read ahead of the decoding, so a bad date fails without
    // the slow work.
    std::tie(item.id, item.fingerprint) = indexKey(params);
    item.date = optionalNumber(params, "date");
    item.place = optionalText(params, "place");
    const std::filesystem::path path = text(params, "image");
    const std::optional<RasterImage> image = vision.decode(readImage(path));
    if (!image) throw WorkerRequestError("The image " + path.string() + " could not be decoded.");
    try {
        // The descriptor and the colours come from the full thumbnail; only the labelling works on
        // the reduced copy.
        item.vector = ImageDescriptor::describe(*image);
        item.colours = ImageDescriptor::dominantColours(*image);
        for (const Classification& label : vision.perform(atMost(*image, kLabelSide)).classifications)
            if (label.confidence >= kLabelConfidence) item.labels.push_back(label.identifier);
    } catch (const VisionError& error) {
        throw WorkerRequestError(error.what());
    }
    return item;
}

json answer(std::string_view name, const json& params, const VectorIndex& index) {
    // Applies to each name, so "connections" and "unload" also refuse parameters that are not an
    // object, although they read none.
    if (!params.is_object()) throw WorkerRequestError("The parameters must be an object.");
    if (name == "connections") return connectionsReply(index.connections());
    if (name == "search") {
        SearchQuery query;
        query.text = text(params, "query");
        query.tag = optionalText(params, "tag");
        query.after = optionalNumber(params, "after");
        query.before = optionalNumber(params, "before");
        query.limit = limit(params);
        return {{"hits", hitsOf(index.search(query))}};
    }
    if (name == "similar") return {{"hits", hitsOf(index.similar(text(params, "id"), limit(params)))}};
    if (name == "explain") {
        const json& images = member(params, "images");
        // Only the number of images goes on to explanation; the pictures themselves are not
        // opened.
        if (!images.is_array() || images.empty()) throw WorkerRequestError("\"images\" must be a list of paths.");
        return {{"text", explanation(text(params, "prompt"), images.size())}};
    }
    if (name == "unload") return json::object();
    throw WorkerRequestError("Unknown request: " + std::string(name));
}

std::string explanation(std::string_view prompt, std::size_t imageCount) {
    // A prompt with a different start is used whole; metadataLines finds its first marker either
    // way.
    const std::string_view metadata = prompt.starts_with(kPromptStart) ? prompt.substr(kPromptStart.size()) : prompt;
    const std::vector<MetadataLine> lines = metadataLines(metadata);
    if (lines.empty())
        return imageCount == 1 ? "No stored labels or place are known for this image."
                               : "No stored labels or places are known for these " + std::to_string(imageCount) +
                                     " images.";
    // Starts with the first line's labels and drops each one that another line lacks, keeping the
    // first line's order. {beach, sea, sun} and {sea, beach} leave "beach and sea".
    std::vector<std::string> shared = lines.front().labels;
    std::vector<std::string> places;
    for (const auto& line : lines) {
        std::erase_if(shared, [&](const std::string& label) {
            return std::find(line.labels.begin(), line.labels.end(), label) == line.labels.end();
        });
        if (line.place && std::find(places.begin(), places.end(), *line.place) == places.end())
            places.push_back(*line.place);
    }
    const std::size_t unplaced = static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [](const MetadataLine& line) { return !line.place; }));
    std::string out;
    // The wording follows the number of metadata lines, not imageCount, which serves only when no
    // line was found. With one line, `shared` still holds all of its labels.
    if (lines.size() == 1) {
        out = shared.empty() ? "This image has no stored labels." : "This image is labelled " + listed(shared) + ".";
        out += places.empty() ? " Its place is unknown." : " It was taken in " + places.front() + ".";
        return out;
    }
    const std::string count = std::to_string(lines.size());
    out = shared.empty() ? "These " + count + " images share no stored label."
                         : "These " + count + " images share the " + std::string(shared.size() == 1 ? "label " : "labels ") +
                               listed(shared) + ".";
    // "All were taken in" needs a single place and no line without one. Places Nice and Rome give
    // "Places: Nice and Rome."; Nice with one unplaced image gives "Places: Nice; 1 unknown."
    if (places.empty())
        out += " Their places are unknown.";
    else if (places.size() == 1 && unplaced == 0)
        out += " All were taken in " + places.front() + ".";
    else
        out += " Places: " + listed(places) + (unplaced > 0 ? "; " + std::to_string(unplaced) + " unknown." : ".");
    return out;
}

} // namespace pelorin::WorkerRequests

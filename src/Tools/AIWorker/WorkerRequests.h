#pragma once
// What the AI worker does for each request of the local AI controller. The
// wire names are "install", "index", "connections", "search", "similar",
// "explain" and "unload"; parameters and replies are JSON objects.
//
// - install: checks that the files each named pack uses are present and
//   match the SHA-256 digests pinned below; nothing is downloaded.
// - index: describes the item's thumbnail (descriptor, heuristic labels,
//   dominant colours) and stores it. An item whose fingerprint is already
//   stored keeps its descriptor; only its date and place are updated.
// - connections, search, similar: queries of the `VectorIndex`.
// - explain: a sentence built from the metadata lines of the prompt; no
//   language model is involved.
// - unload: nothing is loaded for explanations, so nothing to do.
//
// Malformed parameters fail the request with `WorkerRequestError`, whose
// text goes back to the controller.
//
// Thread-safety: `describeItem` is pure apart from the vision instance it is
// given; everything else needs the caller to serialise access to the index.

#include "PelorinCore/Foundation/Error.h"
#include "Tools/AIWorker/VectorIndex.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <string_view>

namespace pelorin {

class LocalVision;

class WorkerRequestError : public Error {
public:
    using Error::Error;
};

/// Where the files the packs use are installed.
struct PackFolders {
    std::filesystem::path cascades = "/usr/share/opencv4/haarcascades";
    std::filesystem::path tessdata = "/usr/share/tesseract-ocr/5/tessdata";
};

namespace WorkerRequests {

/// The labels kept for an item: those at or above this confidence.
inline constexpr float kLabelConfidence = 0.35f;

/// Checks the packs listed in "packs". Throws WorkerRequestError naming the
/// first unknown pack, missing file or mismatching digest.
nlohmann::json install(const nlohmann::json& params, const PackFolders& folders);

/// The row of an index request: reads and describes the thumbnail at
/// "image". Slow (text reading, face detection). Throws WorkerRequestError.
VectorIndexEntry describeItem(const nlohmann::json& params, LocalVision& vision);
/// The id and fingerprint of an index request, checked.
std::pair<std::string, std::string> indexKey(const nlohmann::json& params);
/// Updates the date and place of a stored row whose fingerprint matches the
/// request; false (nothing changed) when there is no such row.
bool refreshStored(const nlohmann::json& params, VectorIndex& index);

/// The reply of a query request ("connections", "search", "similar",
/// "explain", "unload"). Throws WorkerRequestError, also for an unknown name.
nlohmann::json answer(std::string_view name, const nlohmann::json& params, const VectorIndex& index);

/// The reply to "connections" listing `found`.
nlohmann::json connectionsReply(Connections found);

/// The explanation for an "explain" prompt and image count.
std::string explanation(std::string_view prompt, std::size_t imageCount);

} // namespace WorkerRequests

} // namespace pelorin

/*
 * Turns a sample-library request into an HTTP answer and remembers the JSON ones. The target's
 * query items and the request's method and path form a text key; a kept body under that key is
 * sent at once, otherwise the library is asked and its answer decides between JSON, a bare status
 * and a media file. `handle` and `keptResponse` must build the key the same way, or the second
 * would miss what the first kept. The map and its byte count change together under one lock, which
 * is not held while the library works.
 */
#include "PelorinServer/Routes/SampleLibraryService.h"

#include "PelorinCore/Foundation/TimeZone.h"
#include "PelorinMedia/Generated/SampleMediaCache.h"
#include "PelorinServer/Routes/RouteSupport.h"

namespace pelorin {

std::vector<SampleLibrary::QueryItem> sampleQueryItems(std::string_view target) {
    std::vector<SampleLibrary::QueryItem> items;
    const size_t question = target.find('?');
    if (question == std::string_view::npos) return items;
    std::string_view query = target.substr(question + 1);
    // Takes one item per turn up to the next '&'. For "a=1&&b" this gives a with value "1" and b
    // with no value; the empty item between the two ampersands is skipped.
    while (!query.empty()) {
        const size_t amp = query.find('&');
        const std::string_view item = query.substr(0, amp);
        if (!item.empty()) {
            const size_t eq = item.find('=');
            const auto name = percentDecoded(item.substr(0, eq));
            std::optional<std::string> value;
            bool decoded = name.has_value();
            if (eq != std::string_view::npos) {
                value = percentDecoded(item.substr(eq + 1));
                decoded = decoded && value.has_value();
            }
            if (decoded) items.push_back({*name, value});
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return items;
}

namespace {

// The request as a key no two different requests share: every piece is
// written with its length first.
void appendSampleKeyPiece(std::string& key, std::string_view piece) {
    key += std::to_string(piece.size());
    key += ':';
    key += piece;
}

// Example: GET on "/v1/x" with a=1 gives "3:GET5:/v1/x1:a1:1". An item without a value ends in '-'
// where a length would stand, so "a" (1:a-) and "a=" with an empty value (1:a0:) stay apart.
std::string sampleAnswerKey(const HttpRequest& request, const std::vector<SampleLibrary::QueryItem>& query) {
    std::string key;
    appendSampleKeyPiece(key, request.method);
    appendSampleKeyPiece(key, request.path);
    for (const auto& item : query) {
        appendSampleKeyPiece(key, item.name);
        if (item.value)
            appendSampleKeyPiece(key, *item.value);
        else
            key += '-';
    }
    // A change of zone leads to a new key; the answer kept for the old zone stays until everything
    // is cleared.
    if (SampleLibrary::answerFollowsTimeZone(request.path, query)) appendSampleKeyPiece(key, TimeZone::current().identifier());
    return key;
}

} // namespace

std::shared_ptr<const std::string> SampleLibraryService::keptAnswer(const std::string& key) const {
    const std::lock_guard lock(answersMutex_);
    const auto found = answers_.find(key);
    // The shared pointer is copied under the lock, so the body outlives a clearing by another
    // thread while the response is built.
    return found == answers_.end() ? nullptr : found->second;
}

void SampleLibraryService::keepAnswer(const std::string& key, std::shared_ptr<const std::string> body) const {
    const size_t bytes = key.size() + body->size();
    // An answer larger than the whole budget would not fit even after clearing, so it must not
    // push the others out.
    if (bytes > maxKeptBytes) return;
    const std::lock_guard lock(answersMutex_);
    if (answers_.size() >= maxKeptAnswers || answerBytes_ + bytes > maxKeptBytes) {
        answers_.clear();
        answerBytes_ = 0;
    }
    // Two threads may have worked out the same answer. The second `emplace` inserts nothing, and
    // its bytes must not be counted again.
    if (answers_.emplace(key, std::move(body)).second) answerBytes_ += bytes;
}

size_t SampleLibraryService::keptAnswers() const {
    const std::lock_guard lock(answersMutex_);
    return answers_.size();
}

std::optional<HttpResponse> SampleLibraryService::keptResponse(const HttpRequest& request) const {
    const auto kept = keptAnswer(sampleAnswerKey(request, sampleQueryItems(request.target)));
    if (!kept) return std::nullopt;
    return jsonResponse(*kept);
}

HttpResponse SampleLibraryService::handle(const HttpRequest& request) const {
    const std::vector<SampleLibrary::QueryItem> query = sampleQueryItems(request.target);
    const std::string key = sampleAnswerKey(request, query);
    if (const auto kept = keptAnswer(key)) return jsonResponse(*kept);
    const auto answer = library_.respond(request.method, request.path, query);
    if (const auto* body = std::get_if<SampleLibrary::JsonBody>(&answer)) {
        keepAnswer(key, std::make_shared<const std::string>(body->bytes));
        return jsonResponse(body->bytes);
    }
    if (const auto* status = std::get_if<SampleLibrary::Status>(&answer)) {
        HttpResponse response;
        response.head.status = static_cast<int>(status->code);
        return response;
    }
    const auto& media = std::get<SampleLibrary::Media>(answer);
    return cachedFileResponse(files_, cache_.file(media, request.stop), media.contentType, request);
}

} // namespace pelorin

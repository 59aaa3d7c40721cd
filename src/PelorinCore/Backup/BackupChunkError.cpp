/*
 * Supplies the fixed text for each failure code, which the constructor hands to its base `Error`.
 * `description` asks `userSentence` first, so the wording for `incomplete` and `sourceChanged` is
 * kept in one place.
 */
#include "PelorinCore/Backup/BackupChunkError.h"

namespace pelorin {

std::optional<std::string_view> BackupChunkError::userSentence(Code code) {
    switch (code) {
    case Code::incomplete: return "Some files could not be verified. Resume to retry them.";
    case Code::sourceChanged:
        return "A photo changed in Photos while it was being copied. Resume to copy the new version.";
    default: return std::nullopt;
    }
}

std::string_view BackupChunkError::description(Code code) {
    if (auto sentence = userSentence(code)) return *sentence;
    switch (code) {
    case Code::invalidManifest: return "The backup chunk manifest is invalid.";
    case Code::invalidTransition: return "The backup chunk cannot make this change in its current state.";
    case Code::changedScope: return "The backup chunk no longer has the scope it was saved with.";
    case Code::staleRevision: return "The backup chunk revision is not the next one.";
    // Those two codes returned above, so this covers only values outside the enumerators.
    default: return "";
    }
}

} // namespace pelorin

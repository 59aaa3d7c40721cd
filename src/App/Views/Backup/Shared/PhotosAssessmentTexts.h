#pragma once
// The sentence, tone and symbol of one estimate of where the photo library
// keeps its originals (on this computer or only in iCloud). Pure functions
// of their inputs; any thread.

#include "App/Views/Backup/Shared/LocaleFormats.h"
#include "App/Views/Backup/Shared/StatusTone.h"
#include "PelorinCore/Records/PhotosStorageAssessment.h"

#include <filesystem>
#include <optional>

namespace pelorin {

/// The line for one estimate of the library in `libraryFolder` (empty: not
/// known). Its counts are plain decimal integers; the amount to fetch goes
/// through `formats`.
SymbolLine describePhotosAssessment(const PhotosStorageAssessment& assessment, const LocaleFormats& formats,
                                    const std::filesystem::path& libraryFolder);

/// What the assessment line shows: the checking line while `checking`
/// (whatever the estimate), else the estimate's line, else nothing.
std::optional<SymbolLine> photosAssessmentLine(const std::optional<PhotosStorageAssessment>& assessment,
                                               bool checking, const LocaleFormats& formats,
                                               const std::filesystem::path& libraryFolder);

} // namespace pelorin

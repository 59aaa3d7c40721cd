#pragma once
// How likely a backup is to squeeze this computer's disk by making the photo
// library download originals it keeps only in iCloud, judged from a small
// sample of probed photos, the library's estimated size and the free space
// above the Mac-disk floor. An immutable value; derived answers are computed
// on each access. Usable from any thread.

#include <cstdint>
#include <optional>
#include <string_view>

namespace pelorin {

class PhotosStorageAssessment {
public:
    enum class Finding { originalsOnThisMac, someOriginalsInICloud, unknown };
    enum class Risk { low, watch, high };

    /// Fewer probed items than this and the sample is not trusted.
    static constexpr int64_t minimumSample = 8;

    /// `sampled` is raised to 0; `inICloudOnly` is kept between 0 and `sampled`.
    PhotosStorageAssessment(int64_t sampled, int64_t inICloudOnly, int64_t libraryItems,
                            std::optional<int64_t> estimatedLibraryBytes, std::optional<int64_t> internalFreeBytes,
                            int64_t floorBytes);

    int64_t sampled() const { return sampled_; }
    int64_t inICloudOnly() const { return inICloudOnly_; }
    int64_t libraryItems() const { return libraryItems_; }
    std::optional<int64_t> estimatedLibraryBytes() const { return estimatedLibraryBytes_; }
    std::optional<int64_t> internalFreeBytes() const { return internalFreeBytes_; }
    int64_t floorBytes() const { return floorBytes_; }

    Finding finding() const;
    /// The library's estimated size scaled by the sampled share of iCloud-only
    /// originals; nothing without a trusted sample, with nothing in iCloud only,
    /// or without a library estimate.
    std::optional<int64_t> estimatedDownloadBytes() const;
    Risk risk() const;

    friend bool operator==(const PhotosStorageAssessment&, const PhotosStorageAssessment&) = default;

private:
    int64_t sampled_;
    int64_t inICloudOnly_;
    int64_t libraryItems_;
    std::optional<int64_t> estimatedLibraryBytes_;
    std::optional<int64_t> internalFreeBytes_;
    int64_t floorBytes_;
};

std::string_view rawValue(PhotosStorageAssessment::Finding value);
std::optional<PhotosStorageAssessment::Finding> findingFromRawValue(std::string_view text);
std::string_view rawValue(PhotosStorageAssessment::Risk value);
std::optional<PhotosStorageAssessment::Risk> riskFromRawValue(std::string_view text);

} // namespace pelorin

#pragma once
// The on-device stand-ins for image understanding:
// - text: Tesseract 5 with its English data, one result per text line;
// - faces: OpenCV's frontal and profile cascades on a 640-pixel grey copy;
// - labels: `HeuristicClassifier` over simple picture statistics, with the
//   face and text findings;
// - the hash: OpenCV grey, area-averaged to 9 × 8.
//
// One instance serves one call at a time (an internal lock); make one per
// worker thread for parallel analysis. Loading the models is lazy and
// happens once per instance; a missing model fails `perform` with
// VisionError naming it.

#include "PelorinMedia/Vision/VisionServices.h"

#include <filesystem>
#include <memory>

namespace pelorin {

class LocalVision final : public VisionAnalyzer {
public:
    struct Models {
        std::filesystem::path cascades = "/usr/share/opencv4/haarcascades";
        std::filesystem::path tessdata;  ///< empty: Tesseract's own default
    };

    LocalVision();
    explicit LocalVision(Models models);
    ~LocalVision() override;

    std::optional<RasterImage> decode(std::span<const std::uint8_t> encoded) override;
    VisionObservations perform(const RasterImage& image) override;
    std::optional<std::uint64_t> perceptualHash(const RasterImage& image) override;

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace pelorin

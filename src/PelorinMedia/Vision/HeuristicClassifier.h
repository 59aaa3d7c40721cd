#pragma once
// Labels a picture from simple statistics, since no image-classification
// model ships with the system: "people", "pet", "document", "text_heavy",
// "screenshot", "outdoor", "sky", "night", "blurry" and "photo".
//
// Each confidence is a logistic curve of the measured signal around its
// decision point, so the point itself scores 0.5 and the analysis (which
// keeps labels above 0.35) includes near misses. Pure; thread-safe.

#include "PelorinMedia/Vision/VisionServices.h"

namespace pelorin {

/// What the classifier reads of a picture; measured by `LocalVision`.
struct PictureSignals {
    double meanLuminance = 0;       ///< 0 … 255
    double laplacianVariance = 0;   ///< sharpness of the 640-pixel grey copy
    double skyFraction = 0;         ///< share of the top third that is sky blue
    double foliageFraction = 0;     ///< share of the picture that is leaf green
    double flatFraction = 0;        ///< share of pixels in the most common exact colour
    double saturation = 0;          ///< mean HSV saturation, 0 … 255
    int width = 0;
    int height = 0;
    int faces = 0;
    int catFaces = 0;
    int words = 0;
};

namespace HeuristicClassifier {

/// Labels above 0.05, most confident first.
std::vector<Classification> classify(const PictureSignals& signals);

} // namespace HeuristicClassifier

} // namespace pelorin

#include "PelorinMedia/Vision/HeuristicClassifier.h"

#include <algorithm>
#include <cmath>

namespace pelorin::HeuristicClassifier {

namespace {

// 0.5 at `centre`, rising with `value`; `width` sets how fast.
float rising(double value, double centre, double width) {
    return static_cast<float>(1.0 / (1.0 + std::exp(-(value - centre) / width)));
}

float falling(double value, double centre, double width) { return 1.0f - rising(value, centre, width); }

} // namespace

std::vector<Classification> classify(const PictureSignals& s) {
    std::vector<Classification> labels;
    auto add = [&](const char* identifier, float confidence) {
        if (confidence > 0.05f) labels.push_back({identifier, confidence});
    };

    add("people", s.faces > 0 ? (s.faces > 1 ? 0.95f : 0.9f) : 0.0f);
    add("pet", s.catFaces > 0 ? 0.85f : 0.0f);
    // Pages of text: many words on a bright, nearly colourless ground.
    const float wordy = rising(s.words, 40, 8);
    const float document = rising(s.words, 15, 4) * rising(s.meanLuminance, 150, 20) * falling(s.saturation, 60, 15);
    add("text_heavy", wordy);
    add("document", document);
    // A camera's noise never leaves a third of the frame one exact colour;
    // a rendered screen does.
    const float screenshot = rising(s.flatFraction, 0.35, 0.05) * rising(s.laplacianVariance, 200, 60);
    add("screenshot", screenshot);
    const float sky = rising(s.skyFraction, 0.3, 0.07);
    add("sky", sky);
    add("outdoor", std::max(sky, rising(s.foliageFraction, 0.25, 0.06)));
    add("night", falling(s.meanLuminance, 50, 10));
    add("blurry", falling(std::log1p(s.laplacianVariance), std::log1p(50.0), 0.4));
    add("photo", 1.0f - std::max(screenshot, document));

    std::stable_sort(labels.begin(), labels.end(),
                     [](const Classification& a, const Classification& b) { return a.confidence > b.confidence; });
    return labels;
}

} // namespace pelorin::HeuristicClassifier

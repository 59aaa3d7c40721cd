/*
 * Decodes pictures, reads their text, counts faces, measures the statistics behind the labels and
 * computes a hash. `perform` does most of it: under the lock it loads the models if needed, reads
 * text at full size, looks for faces on a reduced grey copy, and passes the findings with colour
 * and sharpness figures to the classifier. The text comes first because its word count is one of
 * those figures. `decode` and `perceptualHash` use neither the models nor the lock.
 */
#include "PelorinMedia/Vision/LocalVision.h"

#include "PelorinCore/Organizing/DuplicateFinder.h"
#include "PelorinMedia/Vision/HeuristicClassifier.h"

#include <omp.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <sstream>

namespace pelorin {

namespace {

constexpr int analysisSide = 640;

cv::Mat asMat(const RasterImage& image) {
    if (image.width <= 0 || image.height <= 0 ||
        image.rgb.size() != static_cast<size_t>(image.width) * static_cast<size_t>(image.height) * 3)
        throw VisionError("The picture to analyse is malformed.");
    // Wraps the caller's pixels without copying, so the raster must outlive the matrix and must
    // not be written through it.
    return cv::Mat(image.height, image.width, CV_8UC3, const_cast<uint8_t*>(image.rgb.data()));
}

// Brings large pictures to a common size, on which sharpness and the smallest face size depend:
// 4000 × 3000 becomes 640 × 480. Smaller pictures are not enlarged.
cv::Mat shrunkGray(const cv::Mat& rgb) {
    cv::Mat gray;
    cv::cvtColor(rgb, gray, cv::COLOR_RGB2GRAY);
    const int longest = std::max(gray.cols, gray.rows);
    if (longest <= analysisSide) return gray;
    const double scale = static_cast<double>(analysisSide) / longest;
    cv::Mat small;
    cv::resize(gray, small, cv::Size(), scale, scale, cv::INTER_AREA);
    return small;
}

// Null and all-blank text both come back empty, which `read` takes as a line to drop.
std::string trimmed(const char* text) {
    std::string s = text ? text : "";
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    const auto last = s.find_last_not_of(" \t\r\n");
    return s.substr(first, last - first + 1);
}

// Words are whatever blanks separate, so "a - b" counts as three.
int countWords(const std::vector<std::string>& lines) {
    int words = 0;
    for (const auto& line : lines) {
        std::istringstream in(line);
        std::string word;
        while (in >> word) ++words;
    }
    return words;
}

/// How many pixels share the most common exact colour. The colours are
/// sorted as one number each and counted in runs: a hash map of up to a few
/// hundred thousand colours cost more than the rest of the statistics.
size_t mostCommonColourCount(const cv::Mat& rgb) {
    cv::Mat keys(1, static_cast<int>(rgb.total()), CV_32S);
    int32_t* key = keys.ptr<int32_t>();
    // Pixels are fetched row by row because a matrix may have padding between its rows.
    for (int y = 0; y < rgb.rows; ++y) {
        const uint8_t* row = rgb.ptr<uint8_t>(y);
        // Red, green and blue take 8 bits each, so a key stays below 2^24, fits a signed number,
        // and equals another only for the same colour.
        for (int x = 0; x < rgb.cols; ++x)
            *key++ = static_cast<int32_t>((uint32_t(row[3 * x]) << 16) | (uint32_t(row[3 * x + 1]) << 8) | row[3 * x + 2]);
    }
    cv::Mat sorted;
    cv::sort(keys, sorted, cv::SORT_EVERY_ROW | cv::SORT_ASCENDING);
    const int32_t* value = sorted.ptr<int32_t>();
    const size_t count = sorted.total();
    size_t mostCommon = 0;
    // Equal keys are neighbours after sorting, so each run is one colour: 5, 5, 9, 9, 9 has runs
    // of 2 and 3 and gives 3.
    for (size_t run = 0; run < count;) {
        size_t end = run + 1;
        while (end < count && value[end] == value[run]) ++end;
        mostCommon = std::max(mostCommon, end - run);
        run = end;
    }
    return mostCommon;
}

} // namespace

// Holds the models and the engines, which keep working data between calls. `load`, `read` and
// `textLines` take no lock themselves; the caller must hold `lock`.
struct LocalVision::State {
    Models models;
    std::mutex lock;
    bool loaded = false;
    std::unique_ptr<tesseract::TessBaseAPI> tesseract;
    cv::CascadeClassifier frontal, profile, cat;

    void load() {
        // The flag is set at the very end, so a load that threw partway is started over by the
        // next call.
        if (loaded) return;
        // Tesseract asks OpenMP for a fixed team per line; on a busy machine
        // those threads spin against each other and one picture takes
        // minutes instead of a fraction of a second. Analysis runs one
        // picture per core, so every parallel region runs on its caller.
        // Process-wide, and nothing else here uses OpenMP.
        omp_set_max_active_levels(0);
        auto cascade = [&](cv::CascadeClassifier& c, const char* file) {
            const auto path = models.cascades / file;
            if (!c.load(path.string())) throw VisionError("The face model " + path.string() + " could not be loaded.");
        };
        cascade(frontal, "haarcascade_frontalface_default.xml");
        cascade(profile, "haarcascade_profileface.xml");
        cascade(cat, "haarcascade_frontalcatface.xml");
        tesseract = std::make_unique<tesseract::TessBaseAPI>();
        const std::string data = models.tessdata.string();
        if (tesseract->Init(data.empty() ? nullptr : data.c_str(), "eng", tesseract::OEM_LSTM_ONLY) != 0)
            throw VisionError("The text model for English could not be loaded.");
        // Its notes on every picture ("Empty page!!") are of no use to anyone.
        tesseract->SetVariable("debug_file", "/dev/null");
        tesseract->SetPageSegMode(tesseract::PSM_AUTO);
        loaded = true;
    }

    struct Reading {
        std::vector<std::string> lines;
        double confidence = 0;  ///< mean over the kept lines
    };

    // Expects one byte per pixel; the row step is passed along so that padded rows are read
    // correctly. The confidence is a sum while lines are collected and becomes a mean at the end.
    Reading read(const cv::Mat& gray) {
        tesseract->SetImage(gray.data, gray.cols, gray.rows, 1, static_cast<int>(gray.step));
        // Has to follow `SetImage`; it gives Tesseract a fixed resolution to work with, since the
        // raw pixels carry none.
        tesseract->SetSourceResolution(300);
        if (tesseract->Recognize(nullptr) != 0) throw VisionError("Text recognition failed.");
        Reading reading;
        std::unique_ptr<tesseract::ResultIterator> it(tesseract->GetIterator());
        if (it) {
            do {
                const float confidence = it->Confidence(tesseract::RIL_TEXTLINE);
                // Low-confidence lines are mostly texture read as letters.
                if (confidence < 60) continue;
                // Tesseract allocates this text with `new[]` and leaves it to the caller to free.
                std::unique_ptr<char[]> text(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
                auto line = trimmed(text.get());
                if (line.empty()) continue;
                reading.lines.push_back(std::move(line));
                reading.confidence += confidence;
            } while (it->Next(tesseract::RIL_TEXTLINE));
        }
        // The collected lines are copies of their own, so they survive the clearing of the page.
        tesseract->Clear();
        if (!reading.lines.empty()) reading.confidence /= static_cast<double>(reading.lines.size());
        return reading;
    }

    std::vector<std::string> textLines(const cv::Mat& rgb) {
        cv::Mat gray;
        cv::cvtColor(rgb, gray, cv::COLOR_RGB2GRAY);
        Reading plain = read(gray);
        // Light lettering over a photo (captions, signs) is lost in the
        // page binarisation; read it again from a mask of the near-white,
        // colourless pixels, drawn dark on light.
        cv::Mat hsv, bright;
        cv::cvtColor(rgb, hsv, cv::COLOR_RGB2HSV);
        // Any hue passes, with a saturation of at most 40 and a value of at least 215. The mask is
        // 255 where a pixel matches, so the inversion below turns the letters black.
        cv::inRange(hsv, cv::Scalar(0, 0, 215), cv::Scalar(180, 40, 255), bright);
        cv::bitwise_not(bright, bright);
        Reading lettering = read(bright);
        // Mean times line count is the sum of the confidences: two lines at 70 score 140 and beat
        // one at 90. One reading is taken whole, the two are not merged, and a tie goes to the
        // plain one.
        const auto score = [](const Reading& r) { return r.confidence * static_cast<double>(r.lines.size()); };
        return score(lettering) > score(plain) ? std::move(lettering.lines) : std::move(plain.lines);
    }
};

LocalVision::LocalVision() : LocalVision(Models{}) {}

// Only the paths are stored here, so a wrong one shows up at the first `perform`, not at
// construction.
LocalVision::LocalVision(Models models) : state_(std::make_unique<State>()) { state_->models = std::move(models); }

// Defined here because destroying the `unique_ptr` needs the complete `State`.
LocalVision::~LocalVision() = default;

std::optional<RasterImage> LocalVision::decode(std::span<const std::uint8_t> encoded) {
    if (encoded.empty()) return std::nullopt;
    cv::Mat bytes(1, static_cast<int>(encoded.size()), CV_8U, const_cast<uint8_t*>(encoded.data()));
    cv::Mat bgr;
    try {
        // The flag yields three 8-bit channels in blue, green, red order, for grey files too.
        bgr = cv::imdecode(bytes, cv::IMREAD_COLOR);
    } catch (const cv::Exception&) {
        return std::nullopt;
    }
    if (bgr.empty()) return std::nullopt;
    RasterImage image;
    image.width = bgr.cols;
    image.height = bgr.rows;
    image.rgb.resize(static_cast<size_t>(bgr.cols) * static_cast<size_t>(bgr.rows) * 3);
    // This matrix lies over the result's own buffer. The conversion writes into it because size
    // and type already match; otherwise OpenCV would allocate a new one and leave `image`
    // unfilled.
    cv::Mat rgb(bgr.rows, bgr.cols, CV_8UC3, image.rgb.data());
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    return image;
}

VisionObservations LocalVision::perform(const RasterImage& image) {
    std::lock_guard guard(state_->lock);
    state_->load();
    const cv::Mat rgb = asMat(image);
    VisionObservations out;
    try {
        out.textLines = state_->textLines(rgb);

        const cv::Mat gray = shrunkGray(rgb);
        cv::Mat equalized;
        // Only the cascades see the equalised copy; brightness and sharpness below are measured on
        // `gray`, whose contrast is unchanged.
        cv::equalizeHist(gray, equalized);
        // A face must span a twentieth of the width and at least 24 pixels: 32 at a width of 640,
        // but 24 at 400, where a twentieth would be 20.
        const cv::Size minimum(std::max(24, gray.cols / 20), std::max(24, gray.cols / 20));
        std::vector<cv::Rect> frontal, profile, cats;
        state_->frontal.detectMultiScale(equalized, frontal, 1.1, 5, 0, minimum);
        state_->profile.detectMultiScale(equalized, profile, 1.1, 5, 0, minimum);
        state_->cat.detectMultiScale(equalized, cats, 1.1, 5, 0, minimum);
        // A face seen by both cascades counts once.
        int faces = static_cast<int>(frontal.size());
        for (const auto& p : profile) {
            // More than half of the profile box must lie inside a frontal one. For a 40 × 40
            // profile (1600), an overlap of 900 doubles to 1800 and counts as the same face.
            const bool seen = std::any_of(frontal.begin(), frontal.end(),
                                          [&](const cv::Rect& f) { return (f & p).area() * 2 > p.area(); });
            if (!seen) ++faces;
        }
        out.faceCount = faces;

        PictureSignals signals;
        signals.width = image.width;
        signals.height = image.height;
        signals.faces = faces;
        signals.catFaces = static_cast<int>(cats.size());
        signals.words = countWords(out.textLines);
        signals.meanLuminance = cv::mean(gray)[0];
        cv::Mat laplacian;
        // The output is floating point because the second derivative is negative on one side of an
        // edge, which 8 bits would cut to zero.
        cv::Laplacian(gray, laplacian, CV_64F);
        cv::Scalar mean, deviation;
        cv::meanStdDev(laplacian, mean, deviation);
        // `meanStdDev` returns the standard deviation; squaring it gives the variance that the
        // classifier's limits refer to.
        signals.laplacianVariance = deviation[0] * deviation[0];

        cv::Mat smallRgb, hsv;
        const double scale = std::min(1.0, static_cast<double>(analysisSide) / std::max(rgb.cols, rgb.rows));
        cv::resize(rgb, smallRgb, cv::Size(), scale, scale, scale < 1 ? cv::INTER_AREA : cv::INTER_LINEAR);
        cv::cvtColor(smallRgb, hsv, cv::COLOR_RGB2HSV);
        signals.saturation = cv::mean(hsv)[1];
        cv::Mat skyMask, foliageMask;
        // A view of the top third, without a copy. At least one row is taken, so a picture under
        // three rows high still has pixels to divide by.
        const cv::Mat top = hsv(cv::Rect(0, 0, hsv.cols, std::max(1, hsv.rows / 3)));
        // Hue is stored halved, so 90 to 130 covers 180 to 260 degrees; the foliage range below,
        // 35 to 85, covers 70 to 170.
        cv::inRange(top, cv::Scalar(90, 40, 110), cv::Scalar(130, 255, 255), skyMask);
        signals.skyFraction = static_cast<double>(cv::countNonZero(skyMask)) / static_cast<double>(top.total());
        cv::inRange(hsv, cv::Scalar(35, 60, 40), cv::Scalar(85, 255, 255), foliageMask);
        signals.foliageFraction = static_cast<double>(cv::countNonZero(foliageMask)) / static_cast<double>(hsv.total());
        // Counting on the reduced copy still finds flat areas, as averaging equal pixels returns
        // the same colour.
        signals.flatFraction = static_cast<double>(mostCommonColourCount(smallRgb)) / static_cast<double>(smallRgb.total());
        out.classifications = HeuristicClassifier::classify(signals);
    } catch (const cv::Exception& e) {
        throw VisionError(std::string("The picture could not be analysed: ") + e.what());
    }
    return out;
}

std::optional<std::uint64_t> LocalVision::perceptualHash(const RasterImage& image) {
    // Tested before `asMat`, which would throw for an empty picture; a pixel buffer of the wrong
    // size still throws.
    if (image.width <= 0 || image.height <= 0) return std::nullopt;
    const cv::Mat rgb = asMat(image);
    cv::Mat gray, tiny;
    cv::cvtColor(rgb, gray, cv::COLOR_RGB2GRAY);
    // Nine columns give eight pairs of neighbours in each of the eight rows, 64 in all, one for
    // each bit of the hash.
    cv::resize(gray, tiny, cv::Size(9, 8), 0, 0, cv::INTER_AREA);
    std::array<uint8_t, 72> values{};
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 9; ++c) values[static_cast<size_t>(9 * r + c)] = tiny.at<uint8_t>(r, c);
    return DuplicateFinder::dHash(values);
}

} // namespace pelorin

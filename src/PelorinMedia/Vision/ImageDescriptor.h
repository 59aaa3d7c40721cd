#pragma once
// A small picture descriptor for finding look-alike pictures without an
// embedding model: a colour histogram (hue, saturation, value) for what a
// picture is made of, and the lowest frequencies of its grey layout (a
// 32 × 32 discrete cosine transform without its constant term) for how it is
// arranged. Each half is normalised on its own so neither drowns the other,
// then weighted (colour 0.65, layout 0.35 of the cosine) into a vector of
// length 1, so the cosine of two descriptors is their dot product.
//
// Also the names of the colours that cover much of a picture, for search.
//
// Pure; thread-safe.

#include "PelorinMedia/Vision/VisionServices.h"

#include <span>
#include <string>
#include <vector>

namespace pelorin::ImageDescriptor {

/// Hue × saturation × value bins, then the 8 × 8 lowest frequencies less one.
inline constexpr std::size_t kHistogramBins = 8 * 3 * 3;
inline constexpr std::size_t kLayoutTerms = 63;
inline constexpr std::size_t kLength = kHistogramBins + kLayoutTerms;

/// The descriptor of a picture, `kLength` values of length 1. Throws
/// VisionError for an empty or malformed picture.
std::vector<float> describe(const RasterImage& image);

/// The names ("red", "orange", "yellow", "green", "blue", "purple", "pink",
/// "brown", "black", "white", "grey") of the colours covering at least an
/// eighth of the picture, the largest first, at most three. Throws
/// VisionError as `describe` does.
std::vector<std::string> dominantColours(const RasterImage& image);

/// The dot product: the cosine of two descriptors of length 1. Both must
/// have the same length.
float similarity(std::span<const float> a, std::span<const float> b);

} // namespace pelorin::ImageDescriptor

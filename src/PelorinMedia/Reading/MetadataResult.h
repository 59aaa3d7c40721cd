#pragma once
// The result builder every format's reader shares: platform values built
// within the caps a file's result may hold, exiv2's values and groups, one
// image's frame properties and the image result's shape (see
// EmbeddedMetadata.h for the shapes and the caps).
//
// A `ResultBudget` belongs to one read on one thread; everything else here is
// stateless.

#include "PelorinCore/Coding/MetadataValue.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace Exiv2 {
class ExifData;
class IptcData;
class XmpData;
class Value;
} // namespace Exiv2

namespace pelorin::reading {

// Files are outside input: bound what one result may hold.
inline constexpr size_t kMaxValueBytes = size_t(4) << 20;
inline constexpr size_t kMaxTotalBytes = size_t(32) << 20;
inline constexpr size_t kMaxMembers = 65536;
inline constexpr size_t kMaxFrames = 4096;

/// The payload bytes one result may still take.
class ResultBudget {
public:
    bool take(size_t bytes) {
        if (bytes > remaining_) {
            remaining_ = 0;
            return false;
        }
        remaining_ -= bytes;
        return true;
    }

private:
    size_t remaining_ = kMaxTotalBytes;
};

PlatformValue textPlatformValue(std::string s);
PlatformValue integerPlatformValue(int64_t v);

/// Text as the libraries hand it over; bytes that are not UTF-8 are kept as
/// byte data rather than mangled.
std::optional<PlatformValue> textValue(std::string s, ResultBudget& budget);

/// Member names and identifiers must be text: a byte outside UTF-8 becomes
/// U+FFFD (library-made keys are ASCII; this only guards damaged files).
std::string keyText(std::string key);

std::optional<PlatformValue> bytesValue(const uint8_t* data, size_t size, ResultBudget& budget);

/// A dictionary with text keys in insertion order; a key met again turns its
/// member into an array of every value (repeatable IPTC datasets, say).
class DictionaryBuilder {
public:
    explicit DictionaryBuilder(ResultBudget& budget) : budget_(budget) {}

    void add(const std::string& key, std::optional<PlatformValue> value);
    bool empty() const { return members_.empty(); }
    PlatformValue build() &&;

private:
    ResultBudget& budget_;
    std::unordered_map<std::string, size_t> index_;
    std::vector<std::string> keys_;
    std::vector<std::pair<PlatformValue, bool>> members_;
};

/// One exiv2 value: numbers from the stored numbers themselves, text, byte
/// data, language alternatives and XMP arrays.
std::optional<PlatformValue> exivValue(const Exiv2::Value& value, ResultBudget& budget);

/// The properties of one image: its pixel size and exiv2's three groups.
PlatformValue frameProperties(std::optional<std::pair<int64_t, int64_t>> size, const Exiv2::ExifData* exif,
                              const Exiv2::IptcData* iptc, const Exiv2::XmpData* xmp, ResultBudget& budget,
                              bool orientationApplied = false);

MetadataValue imageResult(PlatformValue source, int64_t frameCount, std::vector<PlatformValue> frames);

} // namespace pelorin::reading

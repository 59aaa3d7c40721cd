#pragma once
// The two description files written beside every backed-up item: the JSON
// sidecar (the complete record in the shared JSON coding, from which the item
// can be rebuilt) and the XMP sidecar (dates, size, place, title, caption,
// keywords and people in standard schemas, plus a few facts in the program's
// own namespace).
//
// Pure functions without state; any thread. Where the texts are stored is
// decided by the callers (`LibraryLayout::sidecarPath`).

#include <string>
#include <string_view>
#include <vector>

namespace pelorin {

struct AssetRecord;

class Sidecar {
public:
    Sidecar() = delete;

    /// The program's own XMP namespace; the same in every sidecar.
    static constexpr std::string_view ownNamespace = "https://pelorin.photos/pelorin/ns/1.0/";

    /// The record in the shared JSON coding (the bytes of the JSON sidecar).
    /// Throws the encoder's EncodingError (a non-finite number).
    static std::string json(const AssetRecord& record);
    /// The XMP packet of the record, as UTF-8 text. Never fails.
    static std::string xmp(const AssetRecord& record);

    /// Text made safe for XML character data and attribute values: characters
    /// XML 1.0 does not allow (and bytes that are not UTF-8) are dropped, then
    /// & < > and the double quote are replaced by entities.
    static std::string escape(std::string_view text);
    /// One language-alternative element line (x-default).
    static std::string langAlt(std::string_view name, std::string_view value);
    /// One unordered-array element line; items in the order given.
    static std::string bag(std::string_view name, const std::vector<std::string>& items);
    /// An XMP GPS coordinate "degrees,minutes.mmmmmm<letter>": `pos` for zero
    /// and above, `neg` below zero. For a non-finite coordinate the degrees
    /// and minutes are written as 0.
    static std::string gps(double coordinate, std::string_view pos, std::string_view neg);
    /// The item's album paths ("folder/.../album"), distinct and sorted, from
    /// the photo library's memberships when recorded, else from `albums`.
    static std::vector<std::string> albumPaths(const AssetRecord& record);
};

} // namespace pelorin

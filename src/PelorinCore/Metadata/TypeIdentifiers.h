#pragma once
// Uniform type identifiers ("public.jpeg", "com.apple.quicktime-movie") from a
// fixed table of the types a photo library holds: each identifier with its
// filename extensions, MIME types and the identifiers it conforms to.
// Conformance is reflexive and transitive over the table; an identifier the
// table does not list is unknown and yields no `TypeIdentifier`.
//
// A `TypeIdentifier` is a small handle into the immutable table: copy freely,
// use from any thread.

#include <optional>
#include <string_view>
#include <vector>

namespace pelorin {

class TypeIdentifier {
public:
    // Identifiers of the abstract types that callers classify by.
    static constexpr std::string_view item = "public.item";
    static constexpr std::string_view content = "public.content";
    static constexpr std::string_view data = "public.data";
    static constexpr std::string_view image = "public.image";
    static constexpr std::string_view cameraRawImage = "public.camera-raw-image";
    static constexpr std::string_view audiovisualContent = "public.audiovisual-content";
    static constexpr std::string_view movie = "public.movie";
    static constexpr std::string_view audio = "public.audio";

    /// The table's entry for `identifier` (compared ignoring ASCII case).
    static std::optional<TypeIdentifier> fromIdentifier(std::string_view identifier);
    /// The first entry listing `extension` (without the dot, ignoring ASCII case).
    static std::optional<TypeIdentifier> fromFilenameExtension(std::string_view extension);
    /// The first entry listing `mimeType` (ignoring ASCII case and parameters).
    static std::optional<TypeIdentifier> fromMIMEType(std::string_view mimeType);
    /// Every entry of the table, abstract ones included, in table order.
    static std::vector<TypeIdentifier> all();

    std::string_view identifier() const;
    const std::vector<std::string_view>& filenameExtensions() const;
    const std::vector<std::string_view>& mimeTypes() const;
    std::optional<std::string_view> preferredFilenameExtension() const;
    std::optional<std::string_view> preferredMIMEType() const;

    /// True when this type is `other` or descends from it.
    bool conforms(std::string_view other) const;
    bool conforms(const TypeIdentifier& other) const { return conforms(other.identifier()); }
    bool isImage() const { return conforms(image); }
    bool isAudiovisualContent() const { return conforms(audiovisualContent); }

    friend bool operator==(const TypeIdentifier& a, const TypeIdentifier& b) { return a.entry_ == b.entry_; }

    struct Entry;

private:
    explicit TypeIdentifier(const Entry* entry) : entry_(entry) {}
    const Entry* entry_;
};

} // namespace pelorin

/*
 * Answers what kind of file an identifier, filename extension or MIME type stands for, and whether
 * one kind counts as another. Everything rests on one constant table: the three lookups scan it
 * from the top and return a TypeIdentifier holding a pointer to the matching entry, and the
 * accessors read through that pointer. Conformance climbs from an entry to its parents by looking
 * their names up in the same table. Nothing changes after the table is built, so the lookups share
 * no mutable state.
 */
#include "PelorinCore/Metadata/TypeIdentifiers.h"

#include <algorithm>

namespace pelorin {

// One row of the table. The views point at string literals, which last as long as the program, so
// handing them out needs no copy.
struct TypeIdentifier::Entry {
    std::string_view identifier;
    std::vector<std::string_view> conformsTo;
    std::vector<std::string_view> extensions;
    std::vector<std::string_view> mimeTypes;
};

namespace {

using Entry = TypeIdentifier::Entry;

// The one table. Parents follow the platform's own hierarchy, so camera RAW
// formats are images and audio files are audio-visual content; the first
// extension and MIME type of an entry are its preferred ones.
const std::vector<Entry>& table() {
    // Built once, on the first call, and never altered afterwards; the entry addresses kept by
    // TypeIdentifier depend on that. The lookups stop at the first match, so a new row repeating
    // an extension or MIME type of an earlier row would not be found by it. Each parent needs a
    // row of its own, because the climb in conformsEntry skips names it cannot find.
    static const std::vector<Entry> entries = {
        // Abstract roots
        {"public.item", {}, {}, {}},
        {"public.content", {"public.item"}, {}, {}},
        {"public.data", {"public.item"}, {}, {"application/octet-stream"}},
        {"public.image", {"public.data", "public.content"}, {}, {}},
        {"public.camera-raw-image", {"public.image"}, {}, {}},
        {"public.audiovisual-content", {"public.data", "public.content"}, {}, {}},
        {"public.movie", {"public.audiovisual-content"}, {}, {}},
        {"public.video", {"public.movie"}, {}, {}},
        {"public.audio", {"public.audiovisual-content"}, {}, {}},
        {"public.text", {"public.data", "public.content"}, {"txt", "text"}, {"text/plain"}},
        {"public.xml", {"public.text"}, {"xml"}, {"application/xml", "text/xml"}},
        {"com.adobe.xmp", {"public.xml"}, {"xmp"}, {"application/rdf+xml"}},
        // Still images
        {"public.jpeg", {"public.image"}, {"jpeg", "jpg", "jpe"}, {"image/jpeg", "image/jpg"}},
        {"public.heif-standard", {"public.image"}, {}, {}},
        {"public.heic", {"public.heif-standard"}, {"heic"}, {"image/heic"}},
        {"public.heics", {"public.heif-standard"}, {"heics"}, {"image/heic-sequence"}},
        {"public.heif", {"public.heif-standard"}, {"heif", "hif"}, {"image/heif"}},
        {"public.avif", {"public.heif-standard"}, {"avif"}, {"image/avif"}},
        {"public.png", {"public.image"}, {"png"}, {"image/png"}},
        {"public.tiff", {"public.image"}, {"tiff", "tif"}, {"image/tiff"}},
        {"com.compuserve.gif", {"public.image"}, {"gif"}, {"image/gif"}},
        {"org.webmproject.webp", {"public.image"}, {"webp"}, {"image/webp"}},
        {"com.microsoft.bmp", {"public.image"}, {"bmp"}, {"image/bmp"}},
        // Camera RAW (DNG is "com.adobe.raw-image" on the platform)
        {"com.adobe.raw-image", {"public.camera-raw-image"}, {"dng"}, {"image/x-adobe-dng"}},
        {"com.canon.cr2-raw-image", {"public.camera-raw-image"}, {"cr2"}, {"image/x-canon-cr2"}},
        {"com.canon.cr3-raw-image", {"public.camera-raw-image"}, {"cr3"}, {"image/x-canon-cr3"}},
        {"com.canon.crw-raw-image", {"public.camera-raw-image"}, {"crw"}, {"image/x-canon-crw"}},
        {"com.nikon.raw-image", {"public.camera-raw-image"}, {"nef"}, {"image/x-nikon-nef"}},
        {"com.nikon.nrw-raw-image", {"public.camera-raw-image"}, {"nrw"}, {"image/x-nikon-nrw"}},
        {"com.sony.arw-raw-image", {"public.camera-raw-image"}, {"arw"}, {"image/x-sony-arw"}},
        {"com.sony.raw-image", {"public.camera-raw-image"}, {"srf"}, {"image/x-sony-srf"}},
        {"com.sony.sr2-raw-image", {"public.camera-raw-image"}, {"sr2"}, {"image/x-sony-sr2"}},
        {"com.fuji.raw-image", {"public.camera-raw-image"}, {"raf"}, {"image/x-fuji-raf"}},
        {"com.olympus.raw-image", {"public.camera-raw-image"}, {"orf"}, {"image/x-olympus-orf"}},
        {"com.panasonic.rw2-raw-image", {"public.camera-raw-image"}, {"rw2"}, {"image/x-panasonic-rw2"}},
        {"com.panasonic.raw-image", {"public.camera-raw-image"}, {"raw"}, {"image/x-panasonic-raw"}},
        {"com.pentax.raw-image", {"public.camera-raw-image"}, {"pef"}, {"image/x-pentax-pef"}},
        {"com.samsung.raw-image", {"public.camera-raw-image"}, {"srw"}, {"image/x-samsung-srw"}},
        {"com.leica.raw-image", {"public.camera-raw-image"}, {"rwl"}, {"image/x-leica-rwl"}},
        {"com.konicaminolta.raw-image", {"public.camera-raw-image"}, {"mrw"}, {"image/x-minolta-mrw"}},
        // Movies
        {"com.apple.quicktime-movie", {"public.movie"}, {"mov", "qt"}, {"video/quicktime"}},
        {"public.mpeg-4", {"public.movie"}, {"mp4", "mpg4"}, {"video/mp4"}},
        {"com.apple.m4v-video", {"public.movie"}, {"m4v"}, {"video/x-m4v"}},
        {"public.3gpp", {"public.movie"}, {"3gp", "3gpp"}, {"video/3gpp"}},
        {"public.avi", {"public.movie"}, {"avi"}, {"video/avi", "video/x-msvideo"}},
        {"public.mpeg-2-transport-stream", {"public.movie"}, {"mts", "m2ts", "ts"}, {"video/mp2t"}},
        // Audio
        {"public.mp3", {"public.audio"}, {"mp3"}, {"audio/mpeg"}},
        {"public.mpeg-4-audio", {"public.mpeg-4", "public.audio"}, {"m4a"}, {"audio/mp4", "audio/x-m4a"}},
        {"com.microsoft.waveform-audio", {"public.audio"}, {"wav", "wave"}, {"audio/vnd.wave", "audio/wav", "audio/x-wav"}},
        {"public.aiff-audio", {"public.audio"}, {"aiff", "aif"}, {"audio/aiff", "audio/x-aiff"}},
        {"com.apple.coreaudio-format", {"public.audio"}, {"caf"}, {"audio/x-caf"}},
        // Photo edits: the adjustment envelope beside an edited original
        {"com.apple.photos.apple-adjustment-envelope", {"public.data"}, {"aae"}, {}},
    };
    return entries;
}

// Folds only the ASCII letters A to Z, independent of the locale; other bytes must match exactly,
// and texts of different length are never equal.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

// Returns a pointer into the static table, valid for the rest of the program, or null for an
// unknown identifier.
const Entry* findEntry(std::string_view identifier) {
    for (const auto& e : table())
        if (equalsIgnoringCase(e.identifier, identifier)) return &e;
    return nullptr;
}

// Searches depth first, trying the parents in listed order, and counts an entry as conforming to
// itself. "com.canon.cr2-raw-image" reaches "public.image" in two steps, by way of
// "public.camera-raw-image". With several parents one successful branch is enough, so
// "public.mpeg-4-audio" is both a movie and audio.
bool conformsEntry(const Entry& entry, std::string_view other, int depth) {
    if (equalsIgnoringCase(entry.identifier, other)) return true;
    if (depth > 16) return false;  // the table is shallow; guards a mistaken cycle
    for (auto parent : entry.conformsTo)
        if (const Entry* p = findEntry(parent); p && conformsEntry(*p, other, depth + 1)) return true;
    return false;
}

} // namespace

// The result refers to the table's row, so its identifier has the table's spelling even when the
// argument used other capitals.
std::optional<TypeIdentifier> TypeIdentifier::fromIdentifier(std::string_view identifier) {
    if (const Entry* e = findEntry(identifier)) return TypeIdentifier(e);
    return std::nullopt;
}

std::optional<TypeIdentifier> TypeIdentifier::fromFilenameExtension(std::string_view extension) {
    // One leading dot is accepted, so ".JPG" and "jpg" both find "public.jpeg". The rest is
    // compared whole; a full file name is not split here.
    if (extension.starts_with('.')) extension.remove_prefix(1);
    // Covers an empty argument as well as a lone ".".
    if (extension.empty()) return std::nullopt;
    for (const auto& e : table())
        for (auto ext : e.extensions)
            if (equalsIgnoringCase(ext, extension)) return TypeIdentifier(&e);
    return std::nullopt;
}

std::optional<TypeIdentifier> TypeIdentifier::fromMIMEType(std::string_view mimeType) {
    // Parameters are cut off at the first semicolon, and the loop below then removes blanks left
    // before it: "text/plain ; charset=utf-8" becomes "text/plain".
    if (auto semicolon = mimeType.find(';'); semicolon != std::string_view::npos) mimeType = mimeType.substr(0, semicolon);
    while (!mimeType.empty() && mimeType.back() == ' ') mimeType.remove_suffix(1);
    if (mimeType.empty()) return std::nullopt;
    for (const auto& e : table())
        for (auto mime : e.mimeTypes)
            if (equalsIgnoringCase(mime, mimeType)) return TypeIdentifier(&e);
    return std::nullopt;
}

// Lists the types in table order, including abstract ones such as "public.item" that have neither
// extension nor MIME type.
std::vector<TypeIdentifier> TypeIdentifier::all() {
    std::vector<TypeIdentifier> out;
    out.reserve(table().size());
    for (const auto& e : table()) out.push_back(TypeIdentifier(&e));
    return out;
}

// What this and the next two accessors return points into the static table, so it stays valid
// after the TypeIdentifier itself is gone.
std::string_view TypeIdentifier::identifier() const { return entry_->identifier; }
const std::vector<std::string_view>& TypeIdentifier::filenameExtensions() const { return entry_->extensions; }
const std::vector<std::string_view>& TypeIdentifier::mimeTypes() const { return entry_->mimeTypes; }

// The order within a row decides: "public.jpeg" gives "jpeg", not "jpg". Abstract types such as
// "public.image" list no extension and give nothing.
std::optional<std::string_view> TypeIdentifier::preferredFilenameExtension() const {
    if (entry_->extensions.empty()) return std::nullopt;
    return entry_->extensions.front();
}

// Independent of the extension: "public.data" has a MIME type but no extension, and the adjustment
// envelope has "aae" but no MIME type.
std::optional<std::string_view> TypeIdentifier::preferredMIMEType() const {
    if (entry_->mimeTypes.empty()) return std::nullopt;
    return entry_->mimeTypes.front();
}

// The other type is given by name and need not be in the table; an unknown name gives false.
bool TypeIdentifier::conforms(std::string_view other) const { return conformsEntry(*entry_, other, 0); }

} // namespace pelorin

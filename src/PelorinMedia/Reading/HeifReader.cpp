#include "PelorinMedia/Reading/HeifReader.h"

#include "PelorinMedia/Reading/EmbeddedMetadata.h"
#include "PelorinMedia/Reading/HeicProof.h"
#include "PelorinMedia/Reading/HeifBoxes.h"
#include "PelorinMedia/Reading/MediaLibraries.h"
#include "PelorinMedia/Reading/MetadataResult.h"

#include <exiv2/exiv2.hpp>
#include <libheif/heif.h>

#include <memory>
#include <set>

namespace pelorin::reading {

namespace {

struct HeifContextRelease {
    void operator()(heif_context* c) const { heif_context_free(c); }
};
struct HeifHandleRelease {
    void operator()(heif_image_handle* h) const { heif_image_handle_release(h); }
};
using HeifHandlePtr = std::unique_ptr<heif_image_handle, HeifHandleRelease>;

/// One metadata item attached to a HEIF image: its item type ("Exif",
/// "mime"), its content type for "mime" items, and its bytes.
struct HeifMetadataBlock {
    std::string itemType;
    std::string contentType;
    std::vector<uint8_t> data;
};

/// A HEIF image as its frame reports it: the size as shown (the file's own
/// rotation applied), the stored size of its "ispe" property, and its
/// metadata items in item order.
struct HeifImageFacts {
    int64_t width = 0, height = 0;
    int64_t storedWidth = 0, storedHeight = 0;
    std::vector<HeifMetadataBlock> blocks;
};

PlatformValue heifFrame(const HeifImageFacts& image, ResultBudget& budget) {
    Exiv2::ExifData exif;
    Exiv2::XmpData xmp;
    for (const HeifMetadataBlock& block : image.blocks) {
        if (block.data.empty() || block.data.size() > kMaxValueBytes) continue;
        if (block.itemType == "Exif") {
            // The block starts with the big-endian offset of the TIFF header.
            const auto& bytes = block.data;
            if (bytes.size() < 4) continue;
            const uint32_t offset = uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 |
                                    uint32_t(bytes[3]);
            if (offset > bytes.size() - 4) continue;
            const size_t start = 4 + size_t(offset);
            try {
                Exiv2::ExifParser::decode(exif, bytes.data() + start, uint32_t(bytes.size() - start));
            } catch (const std::exception&) {
                exif.clear();  // a damaged Exif block counts as none
            }
        } else if (block.contentType == "application/rdf+xml") {
            try {
                const XmpToolkitHold hold;
                if (Exiv2::XmpParser::decode(xmp, std::string(block.data.begin(), block.data.end())) != 0) xmp.clear();
            } catch (const std::exception&) {
                xmp.clear();
            }
        }
    }
    // The size is the picture with the file's own rotation applied. When that
    // turned it a quarter turn, say so: the Exif orientation, which such files
    // usually repeat, must not turn it again.
    const bool turned = (image.storedWidth > image.storedHeight && image.width < image.height) ||
                        (image.storedWidth < image.storedHeight && image.width > image.height);
    return frameProperties(std::pair<int64_t, int64_t>(image.width, image.height), &exif, nullptr, &xmp, budget,
                           turned);
}

HeifImageFacts heifImageFacts(heif_image_handle* handle) {
    HeifImageFacts image;
    image.width = heif_image_handle_get_width(handle);
    image.height = heif_image_handle_get_height(handle);
    image.storedWidth = heif_image_handle_get_ispe_width(handle);
    image.storedHeight = heif_image_handle_get_ispe_height(handle);
    const int blockCount = heif_image_handle_get_number_of_metadata_blocks(handle, nullptr);
    std::vector<heif_item_id> ids(size_t(std::max(0, blockCount)));
    if (!ids.empty()) heif_image_handle_get_list_of_metadata_block_IDs(handle, nullptr, ids.data(), int(ids.size()));
    for (heif_item_id id : ids) {
        HeifMetadataBlock block;
        if (const char* itemType = heif_image_handle_get_metadata_type(handle, id)) block.itemType = itemType;
        if (const char* contentType = heif_image_handle_get_metadata_content_type(handle, id))
            block.contentType = contentType;
        const size_t size = heif_image_handle_get_metadata_size(handle, id);
        if (size == 0 || size > kMaxValueBytes) continue;
        block.data.resize(size);
        if (heif_image_handle_get_metadata(handle, id, block.data.data()).code != heif_error_Ok) continue;
        image.blocks.push_back(std::move(block));
    }
    return image;
}

/// The images of a HEIF file as libheif lists them, read from its boxes.
/// Nothing when the file is one to leave to libheif.
std::optional<std::pair<size_t, std::vector<HeifImageFacts>>> heifImagesFromBoxes(const HeifFile& file,
                                                                                  const std::stop_token& stop) {
    const auto metaBytes = heifMetaBox(file);
    if (!metaBytes) return std::nullopt;
    const HeifMeta meta = readHeifMeta(BoxBytes(metaBytes->data(), metaBytes->size()));
    if (!meta.complete || !meta.pictures || !meta.primary) return std::nullopt;
    for (const auto& [id, item] : meta.items)
        if (isUncertainHeifType(item)) return std::nullopt;
    for (const auto& [id, location] : meta.locations)
        if (location.method > 1 || std::any_of(location.extents.begin(), location.extents.end(),
                                               [](const HeifExtent& e) { return e.length == 0; }))
            return std::nullopt;

    // Top-level images: every image that is not hidden, a thumbnail or an
    // auxiliary image (alpha, depth) of another.
    std::set<uint32_t> belowOthers;
    for (const HeifReference& reference : meta.references)
        if (reference.type == fourcc("thmb") || reference.type == fourcc("auxl")) belowOthers.insert(reference.from);
    std::vector<uint32_t> topLevel;
    for (const auto& [id, item] : meta.items)
        if (isHeifImageType(item) && !item.hidden && !belowOthers.contains(id)) topLevel.push_back(id);
    if (std::find(topLevel.begin(), topLevel.end(), *meta.primary) == topLevel.end()) return std::nullopt;

    std::pair<size_t, std::vector<HeifImageFacts>> result;
    result.first = topLevel.size();
    for (uint32_t id : topLevel) {
        checkStop(stop);
        if (result.second.size() >= kMaxFrames) break;
        HeifImageFacts image;
        bool sized = false;
        int quarterTurns = 0;
        const auto associated = meta.associations.find(id);
        if (associated != meta.associations.end()) {
            for (uint32_t index : associated->second) {
                if (index == 0) continue;
                if (index > meta.properties.size()) return std::nullopt;
                BoxBytes property = meta.properties[index - 1].payload;
                switch (meta.properties[index - 1].type) {
                case fourcc("ispe"):
                    fullBoxHeader(property);
                    image.storedWidth = property.u32();
                    image.storedHeight = property.u32();
                    sized = !property.failed();
                    break;
                case fourcc("irot"): quarterTurns = int(property.u8() & 3); break;
                case fourcc("clap"): return std::nullopt;  // a crop libheif applies its own way
                default: break;
                }
            }
        }
        if (!sized) return std::nullopt;
        image.width = image.storedWidth;
        image.height = image.storedHeight;
        if (quarterTurns % 2 == 1) std::swap(image.width, image.height);

        // Metadata items describing this image, in item order.
        for (const auto& [itemId, item] : meta.items) {
            if (isHeifImageType(item)) continue;
            const bool describes = std::any_of(meta.references.begin(), meta.references.end(), [&](const auto& r) {
                return r.type == fourcc("cdsc") && r.from == itemId && r.to.size() == 1 && r.to.front() == id;
            });
            if (!describes) continue;
            const auto location = meta.locations.find(itemId);
            if (location == meta.locations.end()) continue;
            // A cut file loses what lay past its end: such a block counts as none.
            auto bytes = heifItemBytes(file, meta, location->second, kMaxValueBytes);
            if (!bytes || bytes->empty()) continue;
            image.blocks.push_back({fourccText(item.type), item.contentType, std::move(*bytes)});
        }
        result.second.push_back(std::move(image));
    }
    return result;
}

MetadataValue heifResult(const std::vector<uint8_t>& head, size_t count, const std::vector<HeifImageFacts>& images) {
    ResultBudget budget;
    std::vector<PlatformValue> frames;
    frames.reserve(images.size());
    for (const HeifImageFacts& image : images) frames.push_back(heifFrame(image, budget));
    DictionaryBuilder source(budget);
    if (const char* mime = heif_get_file_mime_type(head.data(), int(head.size())); mime && *mime)
        source.add("mimeType", textValue(mime, budget));
    return imageResult(std::move(source).build(), int64_t(count), std::move(frames));
}

} // namespace

bool isHeifFile(const std::vector<uint8_t>& head) {
    // Any brand of the HEIF family: phones write "mif1" as often as "heic",
    // and libheif reads the items of either.
    return heif_check_filetype(head.data(), int(head.size())) != heif_filetype_no;
}

MetadataValue readHeifImage(const std::filesystem::path& file, const std::vector<uint8_t>& head, bool decodeProof,
                            const std::stop_token& stop) {
    {
        const HeifFile boxes(file);
        if (const auto images = heifImagesFromBoxes(boxes, stop)) {
            if (!decodeProof) return heifResult(head, images->first, images->second);
            switch (proveHeicTiles(boxes, stop)) {
            case HeicProofVerdict::proven: return heifResult(head, images->first, images->second);
            case HeicProofVerdict::corrupt: throw CorruptFileError();
            case HeicProofVerdict::notFollowed: break;  // libheif reads and proves it below
            }
        }
    }
    std::unique_ptr<heif_context, HeifContextRelease> context(heif_context_alloc());
    if (!context) throw CorruptFileError();
    if (heif_context_read_from_file(context.get(), file.c_str(), nullptr).code != heif_error_Ok)
        throw CorruptFileError();
    const int count = heif_context_get_number_of_top_level_images(context.get());
    if (count < 1) throw CorruptFileError();
    std::vector<heif_item_id> ids(static_cast<size_t>(count));
    const int listed = heif_context_get_list_of_top_level_image_IDs(context.get(), ids.data(), count);
    ids.resize(size_t(std::clamp(listed, 0, count)));

    std::vector<HeifImageFacts> images;
    for (heif_item_id id : ids) {
        checkStop(stop);
        if (images.size() >= kMaxFrames) break;
        heif_image_handle* raw = nullptr;
        if (heif_context_get_image_handle(context.get(), id, &raw).code != heif_error_Ok) throw CorruptFileError();
        HeifHandlePtr handle(raw);
        images.push_back(heifImageFacts(handle.get()));
    }

    // The first image in file order must decode.
    if (ids.empty()) throw CorruptFileError();
    if (decodeProof && !libheifDecodes(file)) throw CorruptFileError();
    return heifResult(head, size_t(count), images);
}

} // namespace pelorin::reading

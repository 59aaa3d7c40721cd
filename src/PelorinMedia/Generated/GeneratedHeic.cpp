#include "PelorinMedia/Generated/GeneratedHeic.h"

#include "PelorinMedia/Reading/HeifBoxes.h"

#include <libheif/heif.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

namespace pelorin {

namespace {

using reading::BoxBytes;
using reading::fourcc;

[[noreturn]] void refuse(const std::string& why) { throw GeneratedHeicError("A grid HEIC could not be made: " + why); }

void check(heif_error error) {
    if (error.code != heif_error_Ok) refuse(error.message ? error.message : "libheif failed");
}

/// One tile as the encoder stored it: its decoder configuration and its bytes.
struct EncodedTile {
    std::vector<uint8_t> configuration;
    std::vector<uint8_t> data;
};

/// Writes the encoder's output into memory.
heif_error appendTo(heif_context*, const void* data, size_t size, void* userdata) {
    auto* out = static_cast<std::vector<uint8_t>*>(userdata);
    const auto* bytes = static_cast<const uint8_t*>(data);
    out->insert(out->end(), bytes, bytes + size);
    return heif_error{heif_error_Ok, heif_suberror_Unspecified, "ok"};
}

/// The primary image's "hvcC" and bytes of a one-image HEIC held in memory.
EncodedTile takeTile(const std::vector<uint8_t>& file) {
    BoxBytes top(file.data(), file.size());
    std::optional<reading::HeifMeta> meta;
    while (auto box = reading::nextBox(top))
        if (box->type == fourcc("meta")) meta = reading::readHeifMeta(box->payload);
    if (!meta || !meta->complete || !meta->primary) refuse("the encoder's file has no primary image");
    EncodedTile tile;
    const auto properties = meta->associations.find(*meta->primary);
    if (properties != meta->associations.end())
        for (uint32_t index : properties->second)
            if (index > 0 && index <= meta->properties.size() && meta->properties[index - 1].type == fourcc("hvcC")) {
                const BoxBytes& payload = meta->properties[index - 1].payload;
                tile.configuration.assign(payload.data(), payload.data() + payload.remaining());
            }
    const auto location = meta->locations.find(*meta->primary);
    if (tile.configuration.empty() || location == meta->locations.end() || location->second.method != 0)
        refuse("the encoder's file is not laid out as expected");
    for (const reading::HeifExtent& extent : location->second.extents) {
        if (extent.offset > file.size() || extent.length > file.size() - extent.offset) refuse("a cut tile");
        tile.data.insert(tile.data.end(), file.begin() + static_cast<std::ptrdiff_t>(extent.offset),
                         file.begin() + static_cast<std::ptrdiff_t>(extent.offset + extent.length));
    }
    return tile;
}

struct ContextRelease {
    void operator()(heif_context* c) const { heif_context_free(c); }
};
struct EncoderRelease {
    void operator()(heif_encoder* e) const { heif_encoder_release(e); }
};
struct ImageRelease {
    void operator()(heif_image* i) const { heif_image_release(i); }
};

/// Packed samples, `channels` (3: RGB, 1: grey) per pixel, rows from the top.
struct Samples {
    const std::vector<uint8_t>& pixels;
    int64_t width = 0, height = 0;
    int channels = 3;
};

/// The `size` × `size` square of `picture` from (`left`, `top`) as one coded
/// picture of `bitDepth` bits; pixels past the picture repeat its last row
/// and column.
EncodedTile encodeTile(const Samples& picture, int64_t left, int64_t top, int size, int quality, int bitDepth,
                       bool pictureHash) {
    std::unique_ptr<heif_context, ContextRelease> context(heif_context_alloc());
    heif_encoder* rawEncoder = nullptr;
    check(heif_context_get_encoder_for_format(context.get(), heif_compression_HEVC, &rawEncoder));
    std::unique_ptr<heif_encoder, EncoderRelease> encoder(rawEncoder);
    heif_encoder_set_lossy_quality(encoder.get(), quality);
    heif_encoder_set_parameter(encoder.get(), "preset", "ultrafast");
    if (pictureHash) check(heif_encoder_set_parameter(encoder.get(), "x265:hash", "1"));
    const bool grey = picture.channels == 1;
    const bool wide = bitDepth > 8;
    const heif_channel channel = grey ? heif_channel_Y : heif_channel_interleaved;
    heif_image* rawImage = nullptr;
    check(heif_image_create(size, size, grey ? heif_colorspace_monochrome : heif_colorspace_RGB,
                            grey   ? heif_chroma_monochrome
                            : wide ? heif_chroma_interleaved_RRGGBB_LE
                                   : heif_chroma_interleaved_RGB,
                            &rawImage));
    std::unique_ptr<heif_image, ImageRelease> image(rawImage);
    check(heif_image_add_plane(image.get(), channel, size, size, bitDepth));
    int stride = 0;
    uint8_t* plane = heif_image_get_plane(image.get(), channel, &stride);
    const auto channels = static_cast<size_t>(picture.channels);
    for (int y = 0; y < size; ++y) {
        const int64_t row = std::min(top + y, picture.height - 1);
        uint8_t* out = plane + static_cast<size_t>(y) * static_cast<size_t>(stride);
        for (int x = 0; x < size; ++x) {
            const int64_t column = std::min(left + x, picture.width - 1);
            const uint8_t* in = picture.pixels.data() + static_cast<size_t>(row * picture.width + column) * channels;
            for (size_t c = 0; c < channels; ++c) {
                const size_t at = static_cast<size_t>(x) * channels + c;
                if (!wide) {
                    out[at] = in[c];
                    continue;
                }
                // Little-endian samples, the 8-bit value scaled to the full range.
                const uint32_t value = uint32_t{in[c]} << (bitDepth - 8) | uint32_t{in[c]} >> (16 - bitDepth);
                out[2 * at] = static_cast<uint8_t>(value);
                out[2 * at + 1] = static_cast<uint8_t>(value >> 8);
            }
        }
    }
    check(heif_context_encode_image(context.get(), image.get(), encoder.get(), nullptr, nullptr));
    std::vector<uint8_t> file;
    heif_writer writer{1, appendTo};
    check(heif_context_write(context.get(), &writer, &file));
    return takeTile(file);
}

/// One grid of the file: its tiles in order, its shape and its output size.
struct CodedGrid {
    std::vector<EncodedTile> tiles;
    int columns = 1, rows = 1;
    int64_t outputWidth = 0, outputHeight = 0;
    /// How many tiles its "dimg" reference names.
    uint32_t referenced = 0;
};

/// `picture` cut into `columns` × `rows` tiles of `size`.
CodedGrid encodeGrid(const Samples& picture, int size, int columns, int rows, int quality, int bitDepth,
                     bool pictureHashes) {
    CodedGrid grid;
    grid.columns = columns;
    grid.rows = rows;
    for (int row = 0; row < rows; ++row)
        for (int column = 0; column < columns; ++column)
            grid.tiles.push_back(encodeTile(picture, int64_t{column} * size, int64_t{row} * size, size, quality,
                                            bitDepth, pictureHashes));
    for (const EncodedTile& tile : grid.tiles)
        if (tile.configuration != grid.tiles.front().configuration) refuse("the tiles' configurations differ");
    grid.referenced = static_cast<uint32_t>(grid.tiles.size());
    return grid;
}

/// The picture's luminance at half its size, for the gain map.
std::vector<uint8_t> halfLuminance(const std::vector<uint8_t>& rgb, int64_t width, int64_t height, int64_t& halfWidth,
                                   int64_t& halfHeight) {
    halfWidth = (width + 1) / 2;
    halfHeight = (height + 1) / 2;
    std::vector<uint8_t> grey(static_cast<size_t>(halfWidth * halfHeight));
    for (int64_t y = 0; y < halfHeight; ++y)
        for (int64_t x = 0; x < halfWidth; ++x) {
            const uint8_t* p = rgb.data() + static_cast<size_t>((2 * y * width + 2 * x) * 3);
            grey[static_cast<size_t>(y * halfWidth + x)] = static_cast<uint8_t>((p[0] + 2 * p[1] + p[2]) / 4);
        }
    return grey;
}

// ---- writing boxes

class BoxWriter {
public:
    void u8(uint32_t v) { bytes_.push_back(static_cast<uint8_t>(v)); }
    void u16(uint32_t v) {
        u8(v >> 8);
        u8(v);
    }
    void u32(uint64_t v) {
        u16(static_cast<uint32_t>(v >> 16) & 0xFFFF);
        u16(static_cast<uint32_t>(v) & 0xFFFF);
    }
    void append(const std::vector<uint8_t>& more) { bytes_.insert(bytes_.end(), more.begin(), more.end()); }
    /// A box of `type` around what `body` writes; `full` adds version and flags.
    template <class Body>
    void box(uint32_t type, Body&& body, std::optional<uint32_t> versionAndFlags = std::nullopt) {
        const size_t start = bytes_.size();
        u32(0);
        u32(type);
        if (versionAndFlags) u32(*versionAndFlags);
        body();
        const uint64_t size = bytes_.size() - start;
        for (int i = 0; i < 4; ++i) bytes_[start + static_cast<size_t>(i)] = static_cast<uint8_t>(size >> (24 - 8 * i));
    }
    std::vector<uint8_t>& bytes() { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
};

std::vector<uint8_t> gridData(const CodedGrid& grid) {
    BoxWriter w;
    const bool wide = grid.outputWidth > 0xFFFF || grid.outputHeight > 0xFFFF;
    w.u8(0);              // version
    w.u8(wide ? 1 : 0);   // flags: 32-bit sizes
    w.u8(static_cast<uint32_t>(grid.rows - 1));
    w.u8(static_cast<uint32_t>(grid.columns - 1));
    if (wide) {
        w.u32(static_cast<uint64_t>(grid.outputWidth));
        w.u32(static_cast<uint64_t>(grid.outputHeight));
    } else {
        w.u16(static_cast<uint32_t>(grid.outputWidth));
        w.u16(static_cast<uint32_t>(grid.outputHeight));
    }
    return w.bytes();
}

/// The tone-map item's data: one channel's gain-map parameters, as
/// fractions, for a rendition two stops brighter than the primary image.
std::vector<uint8_t> toneMapData() {
    BoxWriter w;
    w.u8(0);     // version
    w.u16(0);    // minimum version
    w.u16(0);    // writer version
    w.u8(0x40);  // one channel, in the primary image's colour space
    for (const uint64_t value : {0, 1, 2, 1})  // headroom of the primary, of the rendition
        w.u32(value);
    for (const uint64_t value : {0, 1, 2, 1, 1, 1, 1, 64, 1, 64})  // minimum, maximum, gamma, offsets
        w.u32(value);
    return w.bytes();
}

/// An item and where its bytes lie in the media data.
struct StoredItem {
    uint32_t id = 0;
    uint32_t type = 0;
    bool hidden = false;
    /// Indices into the properties; the high bit marks one as essential.
    std::vector<uint8_t> properties;
    const std::vector<uint8_t>* data = nullptr;
};

/// What the file holds: its items in ID order (the primary image first), the
/// item references and the properties.
struct FileItems {
    std::vector<StoredItem> items;
    std::vector<reading::HeifReference> references;
    std::vector<std::vector<uint8_t>> properties;  // whole boxes
    std::optional<uint32_t> toneMap;
};

/// One property box of `type` around what `body` writes into the writer it is given.
template <class Body>
std::vector<uint8_t> property(uint32_t type, Body&& body, std::optional<uint32_t> versionAndFlags = std::nullopt) {
    BoxWriter w;
    w.box(type, [&] { body(w); }, versionAndFlags);
    return std::move(w.bytes());
}

std::vector<uint8_t> sizeProperty(int64_t width, int64_t height) {
    return property(fourcc("ispe"), [&](BoxWriter& w) {
        w.u32(static_cast<uint64_t>(width));
        w.u32(static_cast<uint64_t>(height));
    }, 0);
}

/// Adds `grid` as a grid item and its tiles as hidden items after it, all
/// numbered from `firstId`, and the tiles' decoder configuration as a
/// property; the tiles' size property is `tileSize`.
void addGrid(FileItems& file, uint32_t firstId, const CodedGrid& grid, const std::vector<uint8_t>& data,
             uint8_t tileSize, std::vector<uint8_t> gridProperties, bool hidden) {
    const auto configuration = static_cast<uint8_t>(file.properties.size() + 1);
    file.properties.push_back(
        property(fourcc("hvcC"), [&](BoxWriter& w) { w.append(grid.tiles.front().configuration); }));

    file.items.push_back({firstId, fourcc("grid"), hidden, std::move(gridProperties), &data});
    reading::HeifReference tiles{fourcc("dimg"), firstId, {}};
    for (uint32_t t = 0; t < grid.tiles.size(); ++t) {
        // The decoder configuration is essential.
        file.items.push_back({firstId + 1 + t, fourcc("hvc1"), true,
                              {static_cast<uint8_t>(0x80 | configuration), tileSize}, &grid.tiles[t].data});
        if (t < grid.referenced) tiles.to.push_back(firstId + 1 + t);
    }
    file.references.push_back(std::move(tiles));
}

/// The "meta" box, with the media data starting at `dataStart` in the file.
std::vector<uint8_t> metaBox(const FileItems& file, uint64_t dataStart) {
    BoxWriter w;
    w.box(fourcc("meta"), [&] {
        w.box(fourcc("hdlr"), [&] {
            w.u32(0);
            w.u32(fourcc("pict"));
            for (int i = 0; i < 3; ++i) w.u32(0);
            w.u8(0);
        }, 0);
        w.box(fourcc("pitm"), [&] { w.u16(file.items.front().id); }, 0);
        w.box(fourcc("iinf"), [&] {
            w.u16(static_cast<uint32_t>(file.items.size()));
            for (const StoredItem& item : file.items)
                w.box(fourcc("infe"), [&] {
                    w.u16(item.id);
                    w.u16(0);
                    w.u32(item.type);
                    w.u8(0);
                }, item.hidden ? 0x02000001u : 0x02000000u);
        }, 0);
        w.box(fourcc("iref"), [&] {
            for (const reading::HeifReference& reference : file.references)
                w.box(reference.type, [&] {
                    w.u16(reference.from);
                    w.u16(static_cast<uint32_t>(reference.to.size()));
                    for (uint32_t to : reference.to) w.u16(to);
                });
        }, 0);
        w.box(fourcc("iprp"), [&] {
            w.box(fourcc("ipco"), [&] {
                for (const auto& box : file.properties) w.append(box);
            });
            w.box(fourcc("ipma"), [&] {
                w.u32(static_cast<uint64_t>(file.items.size()));
                for (const StoredItem& item : file.items) {
                    w.u16(item.id);
                    w.u8(static_cast<uint32_t>(item.properties.size()));
                    for (uint8_t index : item.properties) w.u8(index);
                }
            }, 0);
        });
        w.box(fourcc("iloc"), [&] {
            w.u16(0x4400);  // 4-byte offsets and lengths, no base offset
            w.u16(static_cast<uint32_t>(file.items.size()));
            uint64_t at = dataStart;
            for (const StoredItem& item : file.items) {
                w.u16(item.id);
                w.u16(0);
                w.u16(1);
                w.u32(at);
                w.u32(item.data->size());
                at += item.data->size();
            }
        }, 0);
        if (file.toneMap)
            // The tone-mapped rendition is the primary image's alternative.
            w.box(fourcc("grpl"), [&] {
                w.box(fourcc("altr"), [&] {
                    w.u32(1000);  // the group's ID, apart from every item's
                    w.u32(2);
                    w.u32(*file.toneMap);
                    w.u32(file.items.front().id);
                }, 0);
            });
    }, 0);
    return w.bytes();
}

} // namespace

std::vector<uint8_t> makeGridHeic(const std::vector<uint8_t>& picture, int64_t width, int64_t height,
                                  const GridHeicLayout& layout) {
    if (width < 1 || height < 1 || picture.size() != static_cast<size_t>(width * height * 3) ||
        layout.tileSize < 16 || layout.columns < 1 || layout.rows < 1 || layout.columns > 256 || layout.rows > 256 ||
        (layout.bitDepth != 8 && layout.bitDepth != 10))
        refuse("the picture or layout does not fit");
    CodedGrid primary = encodeGrid({picture, width, height, 3}, layout.tileSize, layout.columns, layout.rows,
                                   layout.quality, layout.bitDepth, layout.pictureHashes);
    primary.outputWidth = layout.outputWidth;
    primary.outputHeight = layout.outputHeight;
    if (layout.referencedTiles >= 0)
        primary.referenced = std::min(primary.referenced, static_cast<uint32_t>(layout.referencedTiles));

    // The primary grid's decoder configuration, tile size and output size are
    // the first three properties.
    FileItems items;
    const std::vector<uint8_t> primaryData = gridData(primary);
    const uint8_t tileSize = 2, primarySize = 3;
    addGrid(items, 1, primary, primaryData, tileSize, {primarySize}, false);
    items.properties.push_back(sizeProperty(layout.tileSize, layout.tileSize));
    items.properties.push_back(sizeProperty(layout.outputWidth, layout.outputHeight));

    CodedGrid gainMap;
    std::vector<uint8_t> gainMapData;
    const std::vector<uint8_t> toneMap = toneMapData();
    if (layout.gainMap) {
        int64_t halfWidth = 0, halfHeight = 0;
        const std::vector<uint8_t> grey = halfLuminance(picture, width, height, halfWidth, halfHeight);
        gainMap = encodeGrid({grey, halfWidth, halfHeight, 1}, layout.tileSize,
                             static_cast<int>((halfWidth + layout.tileSize - 1) / layout.tileSize),
                             static_cast<int>((halfHeight + layout.tileSize - 1) / layout.tileSize), layout.quality, 8,
                             false);
        gainMap.outputWidth = halfWidth;
        gainMap.outputHeight = halfHeight;
        gainMapData = gridData(gainMap);
        items.properties.push_back(sizeProperty(halfWidth, halfHeight));
        std::vector<uint8_t> gainMapProperties{static_cast<uint8_t>(items.properties.size())};
        const uint32_t gainMapId = items.items.back().id + 1;
        if (!layout.gainMap->auxiliaryType.empty()) {
            items.properties.push_back(property(fourcc("auxC"), [&](BoxWriter& w) {
                for (const char c : layout.gainMap->auxiliaryType) w.u8(static_cast<uint8_t>(c));
                w.u8(0);
            }, 0));
            gainMapProperties.push_back(static_cast<uint8_t>(items.properties.size()));
            items.references.push_back({fourcc("auxl"), gainMapId, {1}});
        }
        addGrid(items, gainMapId, gainMap, gainMapData, tileSize, std::move(gainMapProperties), true);
        if (layout.gainMap->toneMapItem) {
            items.toneMap = items.items.back().id + 1;
            items.items.push_back({*items.toneMap, fourcc("tmap"), false, {primarySize}, &toneMap});
            items.references.push_back({fourcc("dimg"), *items.toneMap, {1, gainMapId}});
        }
    }

    BoxWriter file;
    file.box(fourcc("ftyp"), [&] {
        file.u32(fourcc("heic"));
        file.u32(0);
        file.u32(fourcc("mif1"));
        file.u32(fourcc("heic"));
    });
    // The meta box's size does not depend on the offsets it holds.
    const size_t metaSize = metaBox(items, 0).size();
    const uint64_t dataStart = file.bytes().size() + metaSize + 8;
    file.append(metaBox(items, dataStart));
    file.box(fourcc("mdat"), [&] {
        for (const StoredItem& item : items.items) file.append(*item.data);
    });
    return std::move(file.bytes());
}

} // namespace pelorin

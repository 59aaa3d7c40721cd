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

EncodedTile encodeTile(const std::vector<uint8_t>& picture, int64_t width, int64_t height, int64_t left, int64_t top,
                       int size, int quality) {
    std::unique_ptr<heif_context, ContextRelease> context(heif_context_alloc());
    heif_encoder* rawEncoder = nullptr;
    check(heif_context_get_encoder_for_format(context.get(), heif_compression_HEVC, &rawEncoder));
    std::unique_ptr<heif_encoder, EncoderRelease> encoder(rawEncoder);
    heif_encoder_set_lossy_quality(encoder.get(), quality);
    heif_encoder_set_parameter(encoder.get(), "preset", "ultrafast");
    heif_image* rawImage = nullptr;
    check(heif_image_create(size, size, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &rawImage));
    std::unique_ptr<heif_image, ImageRelease> image(rawImage);
    check(heif_image_add_plane(image.get(), heif_channel_interleaved, size, size, 8));
    int stride = 0;
    uint8_t* rgb = heif_image_get_plane(image.get(), heif_channel_interleaved, &stride);
    for (int y = 0; y < size; ++y) {
        const int64_t row = std::min(top + y, height - 1);
        for (int x = 0; x < size; ++x) {
            const int64_t column = std::min(left + x, width - 1);
            std::memcpy(rgb + static_cast<size_t>(y) * static_cast<size_t>(stride) + static_cast<size_t>(x) * 3,
                        picture.data() + static_cast<size_t>((row * width + column) * 3), 3);
        }
    }
    check(heif_context_encode_image(context.get(), image.get(), encoder.get(), nullptr, nullptr));
    std::vector<uint8_t> file;
    heif_writer writer{1, appendTo};
    check(heif_context_write(context.get(), &writer, &file));
    return takeTile(file);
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

std::vector<uint8_t> gridData(const GridHeicLayout& layout) {
    BoxWriter w;
    const bool wide = layout.outputWidth > 0xFFFF || layout.outputHeight > 0xFFFF;
    w.u8(0);              // version
    w.u8(wide ? 1 : 0);   // flags: 32-bit sizes
    w.u8(static_cast<uint32_t>(layout.rows - 1));
    w.u8(static_cast<uint32_t>(layout.columns - 1));
    if (wide) {
        w.u32(static_cast<uint64_t>(layout.outputWidth));
        w.u32(static_cast<uint64_t>(layout.outputHeight));
    } else {
        w.u16(static_cast<uint32_t>(layout.outputWidth));
        w.u16(static_cast<uint32_t>(layout.outputHeight));
    }
    return w.bytes();
}

/// The "meta" box, with the media data starting at `dataStart` in the file.
std::vector<uint8_t> metaBox(const GridHeicLayout& layout, const std::vector<EncodedTile>& tiles,
                             size_t gridDataSize, uint64_t dataStart) {
    const uint32_t count = static_cast<uint32_t>(tiles.size());
    const uint32_t referenced =
        layout.referencedTiles < 0 ? count : std::min(count, static_cast<uint32_t>(layout.referencedTiles));
    BoxWriter w;
    w.box(fourcc("meta"), [&] {
        w.box(fourcc("hdlr"), [&] {
            w.u32(0);
            w.u32(fourcc("pict"));
            for (int i = 0; i < 3; ++i) w.u32(0);
            w.u8(0);
        }, 0);
        w.box(fourcc("pitm"), [&] { w.u16(1); }, 0);
        w.box(fourcc("iinf"), [&] {
            w.u16(count + 1);
            for (uint32_t id = 1; id <= count + 1; ++id) {
                // Tiles are hidden: only the grid is an image to show.
                w.box(fourcc("infe"), [&] {
                    w.u16(id);
                    w.u16(0);
                    w.u32(id == 1 ? fourcc("grid") : fourcc("hvc1"));
                    w.u8(0);
                }, id == 1 ? 0x02000000u : 0x02000001u);
            }
        }, 0);
        w.box(fourcc("iref"), [&] {
            w.box(fourcc("dimg"), [&] {
                w.u16(1);
                w.u16(referenced);
                for (uint32_t t = 0; t < referenced; ++t) w.u16(t + 2);
            });
        }, 0);
        w.box(fourcc("iprp"), [&] {
            w.box(fourcc("ipco"), [&] {
                w.box(fourcc("hvcC"), [&] { w.append(tiles.front().configuration); });
                w.box(fourcc("ispe"), [&] {
                    w.u32(static_cast<uint64_t>(layout.tileSize));
                    w.u32(static_cast<uint64_t>(layout.tileSize));
                }, 0);
                w.box(fourcc("ispe"), [&] {
                    w.u32(static_cast<uint64_t>(layout.outputWidth));
                    w.u32(static_cast<uint64_t>(layout.outputHeight));
                }, 0);
            });
            w.box(fourcc("ipma"), [&] {
                w.u32(count + 1);
                w.u16(1);
                w.u8(1);
                w.u8(3);
                for (uint32_t id = 2; id <= count + 1; ++id) {
                    w.u16(id);
                    w.u8(2);
                    w.u8(0x80 | 1);  // the decoder configuration is essential
                    w.u8(2);
                }
            }, 0);
        });
        w.box(fourcc("iloc"), [&] {
            w.u16(0x4400);  // 4-byte offsets and lengths, no base offset
            w.u16(count + 1);
            uint64_t at = dataStart;
            const auto item = [&](uint32_t id, uint64_t length) {
                w.u16(id);
                w.u16(0);
                w.u16(1);
                w.u32(at);
                w.u32(length);
                at += length;
            };
            item(1, gridDataSize);
            for (uint32_t t = 0; t < count; ++t) item(t + 2, tiles[t].data.size());
        }, 0);
    }, 0);
    return w.bytes();
}

} // namespace

std::vector<uint8_t> makeGridHeic(const std::vector<uint8_t>& picture, int64_t width, int64_t height,
                                  const GridHeicLayout& layout) {
    if (width < 1 || height < 1 || picture.size() != static_cast<size_t>(width * height * 3) ||
        layout.tileSize < 16 || layout.columns < 1 || layout.rows < 1 || layout.columns > 256 || layout.rows > 256)
        refuse("the picture or layout does not fit");
    std::vector<EncodedTile> tiles;
    for (int row = 0; row < layout.rows; ++row)
        for (int column = 0; column < layout.columns; ++column)
            tiles.push_back(encodeTile(picture, width, height, int64_t{column} * layout.tileSize,
                                       int64_t{row} * layout.tileSize, layout.tileSize, layout.quality));
    for (const EncodedTile& tile : tiles)
        if (tile.configuration != tiles.front().configuration) refuse("the tiles' configurations differ");

    BoxWriter file;
    file.box(fourcc("ftyp"), [&] {
        file.u32(fourcc("heic"));
        file.u32(0);
        file.u32(fourcc("mif1"));
        file.u32(fourcc("heic"));
    });
    const std::vector<uint8_t> grid = gridData(layout);
    // The meta box's size does not depend on the offsets it holds.
    const size_t metaSize = metaBox(layout, tiles, grid.size(), 0).size();
    const uint64_t dataStart = file.bytes().size() + metaSize + 8;
    file.append(metaBox(layout, tiles, grid.size(), dataStart));
    file.box(fourcc("mdat"), [&] {
        file.append(grid);
        for (const EncodedTile& tile : tiles) file.append(tile.data);
    });
    return std::move(file.bytes());
}

} // namespace pelorin

#include "PelorinMedia/Reading/HeicProof.h"

#include "PelorinMedia/Reading/HeifBoxes.h"
#include "PelorinMedia/Reading/MediaLibraries.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
}
#include <libheif/heif.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace pelorin::reading {

namespace {

using Verdict = HeicProofVerdict;

/// A coded tile: where its bytes lie, its decoder configuration (an index
/// into the properties) and its stored size.
struct CodedTile {
    std::vector<HeifExtent> extents;
    size_t configuration = 0;
    uint32_t width = 0, height = 0;
};

struct TileLayout {
    std::vector<CodedTile> tiles;
    uint32_t columns = 1, rows = 1;
    uint64_t outputWidth = 0, outputHeight = 0;
};

/// Either a layout or the verdict that ends the proof before any decode.
struct PlannedTiles {
    std::optional<TileLayout> layout;
    Verdict verdict = Verdict::notFollowed;
};

PlannedTiles endedWith(Verdict v) { return {std::nullopt, v}; }

/// The tile item `id`: an HEVC image in the file with a decoder configuration
/// and a stored size.
std::optional<Verdict> readCodedTile(const HeifMeta& meta, uint32_t id, uint64_t fileSize, CodedTile& tile) {
    const auto item = meta.items.find(id);
    if (item == meta.items.end()) return Verdict::corrupt;
    if (item->second.type != fourcc("hvc1")) return Verdict::notFollowed;
    std::optional<size_t> configuration;
    bool sized = false;
    if (const auto associated = meta.associations.find(id); associated != meta.associations.end()) {
        for (uint32_t index : associated->second) {
            if (index == 0) continue;
            if (index > meta.properties.size()) return Verdict::notFollowed;
            const Box& property = meta.properties[index - 1];
            if (property.type == fourcc("hvcC")) {
                if (configuration) return Verdict::notFollowed;
                configuration = index - 1;
            } else if (property.type == fourcc("ispe")) {
                BoxBytes size = property.payload;
                fullBoxHeader(size);
                tile.width = size.u32();
                tile.height = size.u32();
                sized = !size.failed();
            }
        }
    }
    if (!configuration) return Verdict::corrupt;
    if (!sized || tile.width == 0 || tile.height == 0) return Verdict::notFollowed;
    tile.configuration = *configuration;
    const auto location = meta.locations.find(id);
    if (location == meta.locations.end()) return Verdict::corrupt;
    if (location->second.method != 0 || location->second.extents.empty()) return Verdict::notFollowed;
    for (const HeifExtent& extent : location->second.extents) {
        if (extent.length == 0) return Verdict::notFollowed;  // "to the end of the file"
        if (extent.offset > fileSize || extent.length > fileSize - extent.offset) return Verdict::corrupt;
    }
    tile.extents = location->second.extents;
    return std::nullopt;
}

/// The first top-level image in item order, as libheif lists them: not
/// hidden, no thumbnail and no auxiliary image of another.
std::optional<uint32_t> firstShownImage(const HeifMeta& meta) {
    std::set<uint32_t> belowOthers;
    for (const HeifReference& reference : meta.references)
        if (reference.type == fourcc("thmb") || reference.type == fourcc("auxl")) belowOthers.insert(reference.from);
    for (const auto& [id, item] : meta.items)
        if (isHeifImageType(item) && !item.hidden && !belowOthers.contains(id)) return id;
    return std::nullopt;
}

/// Whether the auxiliary image `reference` ties to its image stays aside
/// when libheif decodes that image: it names one image and has a type that
/// is not alpha. libheif refuses a file whose auxiliary image has no type or
/// ties to several images; that verdict stays libheif's.
bool isAsideFromPicture(const HeifMeta& meta, const HeifReference& reference) {
    if (reference.to.size() != 1) return false;
    std::optional<std::string> type;
    if (const auto associated = meta.associations.find(reference.from); associated != meta.associations.end())
        for (uint32_t index : associated->second) {
            if (index == 0 || index > meta.properties.size()) return false;
            if (meta.properties[index - 1].type != fourcc("auxC")) continue;
            if (type) return false;
            BoxBytes auxC = meta.properties[index - 1].payload;
            fullBoxHeader(auxC);
            if (auxC.failed() || std::find(auxC.data(), auxC.data() + auxC.remaining(), uint8_t(0)) ==
                                     auxC.data() + auxC.remaining())
                return false;  // a type without its end, which libheif's box reader refuses
            type = auxC.text();
        }
    if (!type || type->empty()) return false;
    // The types libheif takes for alpha (HEVC's, AVC's and the newer one).
    return *type != "urn:mpeg:hevc:2015:auxid:1" && *type != "urn:mpeg:avc:2015:auxid:1" &&
           *type != "urn:mpeg:mpegB:cicp:systems:auxiliary:alpha";
}

/// The primary image's tiles, read from `meta` (the file's "meta" box).
PlannedTiles planTiles(const HeifFile& file, const HeifMeta& meta) {
    if (!meta.complete || !meta.pictures || !meta.primary) return endedWith(Verdict::notFollowed);
    const uint32_t primary = *meta.primary;
    // libheif's proof decodes the first image shown, and an alpha image along
    // with it: such files stay with libheif. The other auxiliary images of an
    // HDR or portrait photo (its gain map, depth map, matte) are no part of
    // the picture: neither libheif nor a thumbnail of the first image decodes
    // them, so their tiles are left unproven.
    if (firstShownImage(meta) != primary) return endedWith(Verdict::notFollowed);
    for (const HeifReference& reference : meta.references)
        if (reference.type == fourcc("auxl") &&
            std::find(reference.to.begin(), reference.to.end(), primary) != reference.to.end() &&
            !isAsideFromPicture(meta, reference))
            return endedWith(Verdict::notFollowed);
    const auto item = meta.items.find(primary);
    if (item == meta.items.end()) return endedWith(Verdict::notFollowed);

    TileLayout layout;
    if (item->second.type == fourcc("hvc1")) {
        CodedTile tile;
        if (const auto v = readCodedTile(meta, primary, file.size(), tile)) return endedWith(*v);
        layout.outputWidth = tile.width;
        layout.outputHeight = tile.height;
        layout.tiles.push_back(std::move(tile));
        return {std::move(layout), Verdict::proven};
    }
    if (item->second.type != fourcc("grid")) return endedWith(Verdict::notFollowed);

    const HeifReference* tiles = nullptr;
    for (const HeifReference& reference : meta.references) {
        if (reference.type != fourcc("dimg") || reference.from != primary) continue;
        if (tiles) return endedWith(Verdict::notFollowed);
        tiles = &reference;
    }
    if (!tiles) return endedWith(Verdict::corrupt);
    const auto location = meta.locations.find(primary);
    if (location == meta.locations.end()) return endedWith(Verdict::corrupt);
    const auto data = heifItemBytes(file, meta, location->second, 64);
    if (!data) return endedWith(Verdict::corrupt);
    BoxBytes grid(data->data(), data->size());
    const uint32_t version = grid.u8();
    const uint32_t flags = grid.u8();
    layout.rows = grid.u8() + 1;
    layout.columns = grid.u8() + 1;
    const size_t sizeBytes = (flags & 1) ? 4 : 2;
    layout.outputWidth = grid.number(sizeBytes);
    layout.outputHeight = grid.number(sizeBytes);
    if (grid.failed() || version != 0) return endedWith(Verdict::corrupt);
    if (tiles->to.size() != size_t(layout.rows) * layout.columns) return endedWith(Verdict::corrupt);
    for (uint32_t id : tiles->to) {
        CodedTile tile;
        if (const auto v = readCodedTile(meta, id, file.size(), tile)) return endedWith(*v);
        layout.tiles.push_back(std::move(tile));
    }
    // Every tile of a grid has one size, and together they cover its output.
    const CodedTile& first = layout.tiles.front();
    for (const CodedTile& tile : layout.tiles)
        if (tile.width != first.width || tile.height != first.height) return endedWith(Verdict::corrupt);
    if (uint64_t(first.width) * layout.columns < layout.outputWidth ||
        uint64_t(first.height) * layout.rows < layout.outputHeight || layout.outputWidth == 0 ||
        layout.outputHeight == 0)
        return endedWith(Verdict::corrupt);
    return {std::move(layout), Verdict::proven};
}

struct TileContextRelease {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct TilePacketRelease {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct TileFrameRelease {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};

/// Whether the NAL unit `unit` is an SEI unit that carries a decoded picture
/// hash (payload type 132). An SEI unit it cannot read through counts as
/// carrying one: the decoder then judges it with everything on.
bool carriesPictureHash(BoxBytes unit) {
    const uint32_t header = unit.u16();
    if (unit.failed()) return false;
    const uint32_t type = header >> 9 & 0x3F;
    if (type != 39 && type != 40) return false;  // prefix and suffix SEI
    // The payload without its emulation prevention bytes (00 00 03).
    std::vector<uint8_t> payload;
    payload.reserve(unit.remaining());
    int zeros = 0;
    for (const uint8_t* at = unit.data(); at != unit.data() + unit.remaining(); ++at) {
        if (zeros >= 2 && *at == 3) {
            zeros = 0;
            continue;
        }
        zeros = *at == 0 ? zeros + 1 : 0;
        payload.push_back(*at);
    }
    BoxBytes messages(payload.data(), payload.size());
    // A message's type and size: bytes of 255 added up, then a last one.
    const auto sized = [&messages] {
        uint64_t value = 0;
        uint32_t byte = 0xFF;
        while (byte == 0xFF && !messages.failed()) value += byte = messages.u8();
        return value;
    };
    // Messages until the stop bit's byte (0x80) or the end.
    while (messages.remaining() > 1 || (messages.remaining() == 1 && *messages.data() != 0x80)) {
        const uint64_t payloadType = sized();
        const uint64_t payloadSize = sized();
        if (messages.failed() || payloadType == 132) return true;
        messages.take(size_t(payloadSize));
        if (messages.failed()) return true;
    }
    return false;
}

/// Whether any of the NAL units in `units` (each after a length of
/// `lengthBytes` bytes) carries a decoded picture hash; an unreadable run of
/// units counts as carrying one.
bool unitsCarryPictureHash(BoxBytes units, size_t lengthBytes) {
    while (units.remaining() > 0) {
        const BoxBytes unit = units.take(size_t(units.number(lengthBytes)));
        if (units.failed() || carriesPictureHash(unit)) return true;
    }
    return false;
}

/// One HEVC decoder over one decoder configuration, fed tile after tile.
class TileDecoder {
public:
    explicit TileDecoder(const BoxBytes& configuration) {
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_HEVC);
        if (!codec) return;
        if (!readConfiguration(configuration)) return;
        context_.reset(avcodec_alloc_context3(codec));
        if (!context_) return;
        const size_t size = configuration.remaining();
        context_->extradata = static_cast<uint8_t*>(av_mallocz(size + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!context_->extradata) return;
        std::memcpy(context_->extradata, configuration.data(), size);
        context_->extradata_size = int(size);
        // One image per core gives the throughput: no threads of its own.
        context_->thread_count = 1;
        // A damaged slice is an error, not a picture patched up from its neighbours.
        context_->err_recognition = AV_EF_EXPLODE | AV_EF_BITSTREAM | AV_EF_BUFFER | AV_EF_CRCCHECK;
        packet_.reset(av_packet_alloc());
        frame_.reset(av_frame_alloc());
        ready_ = packet_ && frame_ && avcodec_open2(context_.get(), codec, nullptr) == 0;
    }

    bool ready() const { return ready_; }

    /// Reads one tile's extents from `file` straight into a packet: false
    /// when the file is shorter than they say.
    bool load(const HeifFile& file, const std::vector<HeifExtent>& extents) {
        uint64_t total = 0;
        for (const HeifExtent& extent : extents) total += extent.length;
        if (total > uint64_t(INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE)) return false;
        av_packet_unref(packet_.get());
        if (av_new_packet(packet_.get(), int(total)) < 0) return false;
        uint8_t* at = packet_->data;
        for (const HeifExtent& extent : extents) {
            if (!file.readInto(extent.offset, extent.length, at)) return false;
            at += extent.length;
        }
        packet_->flags |= AV_PKT_FLAG_KEY;
        // The in-loop filters (deblocking, sample adaptive offset) only
        // smooth samples already reconstructed, from parameters the decoder
        // parses either way, and can find no fault: every coded unit is still
        // read and rebuilt without them, for a few per cent less time (more
        // where the encoder used sample adaptive offset). The one
        // check that needs them is a decoded picture hash, which is taken of
        // the filtered picture: a tile (or configuration) that carries one is
        // decoded with them, so the hash is still compared.
        context_->skip_loop_filter =
            configurationHashes_ || unitsCarryPictureHash(BoxBytes(packet_->data, size_t(packet_->size)), lengthBytes_)
                ? AVDISCARD_DEFAULT
                : AVDISCARD_ALL;
        return true;
    }

    /// Sends the loaded tile; false on a decoder error.
    bool send() { return avcodec_send_packet(context_.get(), packet_.get()) == 0 && receive(); }

    /// Ends the stream; false on a decoder error.
    bool finish() { return avcodec_send_packet(context_.get(), nullptr) == 0 && receive(); }

    /// The sizes of the pictures decoded so far, in order.
    const std::vector<std::pair<int, int>>& pictures() const { return pictures_; }

private:
    /// Reads the NAL length size and whether the configuration's own units
    /// carry a picture hash; false when it is cut short.
    bool readConfiguration(BoxBytes configuration) {
        configuration.take(21);
        lengthBytes_ = (configuration.u8() & 3) + 1;
        for (uint32_t arrays = configuration.u8(); arrays > 0 && !configuration.failed(); --arrays) {
            configuration.u8();
            for (uint32_t units = configuration.u16(); units > 0 && !configuration.failed(); --units)
                if (carriesPictureHash(configuration.take(configuration.u16()))) configurationHashes_ = true;
        }
        return !configuration.failed();
    }

    bool receive() {
        while (true) {
            const int got = avcodec_receive_frame(context_.get(), frame_.get());
            if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return true;
            if (got < 0) return false;
            const bool damaged = frame_->decode_error_flags != 0 || (frame_->flags & AV_FRAME_FLAG_CORRUPT) != 0;
            pictures_.emplace_back(frame_->width, frame_->height);
            av_frame_unref(frame_.get());
            if (damaged) return false;
        }
    }

    std::unique_ptr<AVCodecContext, TileContextRelease> context_;
    std::unique_ptr<AVPacket, TilePacketRelease> packet_;
    std::unique_ptr<AVFrame, TileFrameRelease> frame_;
    std::vector<std::pair<int, int>> pictures_;
    size_t lengthBytes_ = 4;
    bool configurationHashes_ = false;
    bool ready_ = false;
};

struct ProofHeifContextRelease {
    void operator()(heif_context* c) const { heif_context_free(c); }
};
struct ProofHeifHandleRelease {
    void operator()(heif_image_handle* h) const { heif_image_handle_release(h); }
};
struct ProofHeifImageRelease {
    void operator()(heif_image* i) const { heif_image_release(i); }
};

} // namespace

HeicProofVerdict proveHeicTiles(const HeifFile& file, const std::stop_token& stop) {
    mediaLibraries();
    const auto metaBytes = heifMetaBox(file);
    if (!metaBytes) return Verdict::notFollowed;
    const HeifMeta meta = readHeifMeta(BoxBytes(metaBytes->data(), metaBytes->size()));
    const PlannedTiles planned = planTiles(file, meta);
    if (!planned.layout) return planned.verdict;
    const TileLayout& layout = *planned.layout;

    // Tiles sharing a decoder configuration (all of them, in a phone's grid)
    // go through one decoder, in order.
    std::map<size_t, std::vector<const CodedTile*>> byConfiguration;
    for (const CodedTile& tile : layout.tiles) byConfiguration[tile.configuration].push_back(&tile);
    for (const auto& [configuration, tiles] : byConfiguration) {
        TileDecoder decoder(meta.properties.at(configuration).payload);
        if (!decoder.ready()) return Verdict::notFollowed;
        for (const CodedTile* tile : tiles) {
            checkStop(stop);
            if (!decoder.load(file, tile->extents) || !decoder.send()) return Verdict::corrupt;
        }
        if (!decoder.finish()) return Verdict::corrupt;
        // One picture per tile, each of the size the tile declares.
        if (decoder.pictures().size() != tiles.size()) return Verdict::corrupt;
        for (size_t i = 0; i < tiles.size(); ++i)
            if (decoder.pictures()[i] != std::pair<int, int>(int(tiles[i]->width), int(tiles[i]->height)))
                return Verdict::corrupt;
    }
    return Verdict::proven;
}

bool libheifDecodes(const std::filesystem::path& file) {
    mediaLibraries();
    std::unique_ptr<heif_context, ProofHeifContextRelease> context(heif_context_alloc());
    if (!context || heif_context_read_from_file(context.get(), file.c_str(), nullptr).code != heif_error_Ok)
        return false;
    const int count = heif_context_get_number_of_top_level_images(context.get());
    if (count < 1) return false;
    std::vector<heif_item_id> ids(static_cast<size_t>(count));
    if (heif_context_get_list_of_top_level_image_IDs(context.get(), ids.data(), count) < 1) return false;
    heif_image_handle* first = nullptr;
    if (heif_context_get_image_handle(context.get(), ids.front(), &first).code != heif_error_Ok) return false;
    std::unique_ptr<heif_image_handle, ProofHeifHandleRelease> handle(first);
    heif_image* decoded = nullptr;
    const bool decodes =
        heif_decode_image(handle.get(), &decoded, heif_colorspace_undefined, heif_chroma_undefined, nullptr).code ==
        heif_error_Ok;
    std::unique_ptr<heif_image, ProofHeifImageRelease> discard(decoded);
    return decodes;
}

bool heicDecodes(const std::filesystem::path& file, const std::stop_token& stop) {
    {
        const HeifFile boxes(file);
        switch (proveHeicTiles(boxes, stop)) {
        case Verdict::proven: return true;
        case Verdict::corrupt: return false;
        case Verdict::notFollowed: break;
        }
    }
    checkStop(stop);
    return libheifDecodes(file);
}

} // namespace pelorin::reading

#pragma once
// The analysis of one item's picture, apart from the engine's run: the large
// thumbnail is read once, decoded once, and the text, labels, faces and
// hash all come from that one bitmap. The place name is not part of it (the
// engine looks places up in selection order, to share its cache).
//
// Stateless; the vision instance is the caller's and serves one call at a
// time, the other services allow any thread.

#include "PelorinCore/Records/AssetRecord.h"

namespace pelorin {

class FileSystem;
class ThumbnailProvider;
class VisionAnalyzer;
struct VisionObservations;

class ItemAnalysis {
public:
    ItemAnalysis() = delete;

    /// Analyses `record` in place; true when its picture was looked at. An
    /// item without a stored display file (in a folder copy: one with a
    /// relative path; otherwise: one with a digest) or whose thumbnail
    /// decodes to nothing is left unchanged and gives false (not a failure).
    /// Throws when the thumbnail cannot be had or read, or when the vision
    /// requests fail.
    static bool analyze(AssetRecord& record, ThumbnailProvider& thumbnails, FileSystem& files,
                        VisionAnalyzer& vision, bool folderCopy = true);

    /// Writes the findings into the record: `ocrText` (the lines joined by
    /// line feeds, empty lines skipped, or none), `labels` (the first 12 classifications above
    /// 0.35, "_" made " ", replaced even when empty) and "people" appended
    /// when a face was found and it is not there yet.
    static void applyObservations(AssetRecord& record, const VisionObservations& seen);
};

} // namespace pelorin

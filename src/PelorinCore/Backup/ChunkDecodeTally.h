#pragma once
// How many times each backup chunk's manifest was decoded in this process.
// A month's manifest is the largest text a backup run reads, so how often a
// run decodes it again is what its tests bound; every decode of a manifest
// counts itself here (the count lives in BackupChunk.cpp, beside the decoder).
//
// Thread-safe.

#include "PelorinCore/Foundation/UUID.h"

#include <cstdint>
#include <map>

namespace pelorin {

/// Counts one decode of the chunk `id`.
void countChunkDecode(const UUID& id);
/// The decodes counted so far, by chunk.
std::map<UUID, int64_t> chunkDecodesSoFar();

} // namespace pelorin

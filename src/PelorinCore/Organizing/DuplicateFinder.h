#pragma once
// Finds items that duplicate each other: byte-identical primary files (equal
// SHA-256) and pictures whose 64-bit difference hashes differ in few bits.
// Pure functions of their arguments; any thread, concurrently.

#include "PelorinCore/Organizing/DuplicateGroup.h"
#include "PelorinCore/Records/AssetRecord.h"

#include <array>
#include <cstdint>
#include <vector>

namespace pelorin::DuplicateFinder {

/// Groups, largest first; identical-file groups before similar ones of the
/// same size, and groups of equal size and reason by their first member's
/// position. An item in an identical-file group joins no similar group.
/// Similar groups are the connected sets of items whose hashes are within
/// `hashThreshold` bits: a negative threshold joins nothing, 64 or more
/// joins every hashed item.
std::vector<DuplicateGroup> findGroups(const std::vector<AssetRecord>& assets, int64_t hashThreshold);

/// The item to keep: favourite, then edited, then more pixels, then more
/// bytes; the earliest of equals. Precondition: `assets` is not empty.
const AssetRecord& bestKeeper(const std::vector<const AssetRecord*>& assets);
const AssetRecord& bestKeeper(const std::vector<AssetRecord>& assets);

/// 8 rows of 9 grey values; bit 63 compares row 0's first pair, bit 0 row 7's
/// last. A pixel brighter than its right neighbour sets its bit.
uint64_t dHash(const std::array<uint8_t, 72>& grayscale9x8);

int hamming(uint64_t a, uint64_t b);

} // namespace pelorin::DuplicateFinder

namespace pelorin::DuplicateFinder {

/// The same groups as `findGroups`, joining similar items by comparing every
/// pair. Quadratic: the reference the indexed search is checked and measured
/// against, not for a whole library.
std::vector<DuplicateGroup> findGroupsPairwise(const std::vector<AssetRecord>& assets, int64_t hashThreshold);

} // namespace pelorin::DuplicateFinder

/*
 * Groups assets in two passes: first by equal digest of the primary resource, then, among assets
 * no digest group took, by linking perceptual hashes that lie close together. `find` runs both
 * passes and receives the linking step as a `Joiner`, so the indexed and the pairwise search
 * differ in that step alone. A joiner sees only hashes and records links between their positions
 * in `DisjointSets`; `find` then reads each position's root to rebuild the sets. Both passes build
 * their groups through `makeGroup`, and a final sort orders them by size.
 */
#include "PelorinCore/Organizing/DuplicateFinder.h"

#include <algorithm>
#include <bit>
#include <functional>
#include <string>
#include <unordered_map>

namespace pelorin::DuplicateFinder {

namespace {

class DisjointSets {
public:
    explicit DisjointSets(size_t count) : parent_(count) {
        for (size_t i = 0; i < count; ++i) parent_[i] = i;
    }

    size_t root(size_t position) {
        while (parent_[position] != position) {
            // Pointing each visited position at its grandparent shortens the path for later
            // lookups and leaves the root unchanged. In the chain 0, 1, 2, 3 with root 3,
            // `root(0)` moves 0 to 2 and then stops at 3.
            parent_[position] = parent_[parent_[position]];
            position = parent_[position];
        }
        return position;
    }

    // Links root to root, so whole sets merge; when both already share a root, this changes
    // nothing.
    void join(size_t h, size_t i) { parent_[root(h)] = root(i); }

private:
    std::vector<size_t> parent_;
};

using Joiner = std::function<void(const std::vector<uint64_t>& hashes, int64_t threshold, DisjointSets& sets)>;

void joinEveryPair(const std::vector<uint64_t>& hashes, int64_t threshold, DisjointSets& sets) {
    for (size_t h = 0; h < hashes.size(); ++h)
        for (size_t i = h + 1; i < hashes.size(); ++i)
            if (hamming(hashes[h], hashes[i]) <= threshold) sets.join(h, i);
}

// Two hashes within t bits agree exactly on at least one of t + 1 disjoint
// blocks of their bits, so only hashes sharing a block value need comparing.
// Components do not depend on the order of the joins, so this finds the same
// groups as comparing every pair.
void joinThroughBlocks(const std::vector<uint64_t>& hashes, int64_t threshold, DisjointSets& sets) {
    // No distance is negative, so nothing may join; without this return, equal hashes would still
    // be joined below.
    if (threshold < 0) return;
    // Two 64-bit hashes differ in at most 64 bits, so every pair qualifies. Leaving here also
    // keeps the narrowing to int below in range.
    if (threshold >= 64) {
        for (size_t i = 1; i < hashes.size(); ++i) sets.join(0, i);
        return;
    }
    // Equal hashes join at once, and the blocks then only see one of each:
    // a library with many blank frames would otherwise fill one bucket.
    std::unordered_map<uint64_t, size_t> firstOf;
    firstOf.reserve(hashes.size());
    std::vector<size_t> distinct;
    for (size_t i = 0; i < hashes.size(); ++i) {
        const auto [at, inserted] = firstOf.try_emplace(hashes[i], i);
        if (inserted) distinct.push_back(i);
        else sets.join(at->second, i);
    }
    const int blocks = static_cast<int>(threshold) + 1;
    if (blocks > 16) {  // blocks of 3 bits or fewer sort nothing apart
        for (size_t a = 0; a < distinct.size(); ++a)
            for (size_t b = a + 1; b < distinct.size(); ++b)
                if (hamming(hashes[distinct[a]], hashes[distinct[b]]) <= threshold) sets.join(distinct[a], distinct[b]);
        return;
    }
    std::vector<std::pair<uint64_t, size_t>> keyed(distinct.size());
    for (int block = 0; block < blocks; ++block) {
        // Six blocks have edges at bits 0, 10, 21, 32, 42, 53 and 64: the widths differ by at most
        // one, and together they cover every bit once.
        const int low = block * 64 / blocks;
        const int high = (block + 1) * 64 / blocks;
        // A threshold of 0 gives one block of 64 bits, and shifting a 64-bit value by 64 is
        // undefined, hence the separate case.
        const uint64_t mask = high - low == 64 ? ~0ull : ((1ull << (high - low)) - 1) << low;
        for (size_t k = 0; k < distinct.size(); ++k) keyed[k] = {hashes[distinct[k]] & mask, distinct[k]};
        std::sort(keyed.begin(), keyed.end());
        // Sorting put equal block values side by side, so each run from start to end is one
        // bucket. A pair may meet again in another block; joining it twice changes nothing.
        for (size_t start = 0; start < keyed.size();) {
            size_t end = start + 1;
            while (end < keyed.size() && keyed[end].first == keyed[start].first) ++end;
            for (size_t a = start; a < end; ++a)
                for (size_t b = a + 1; b < end; ++b)
                    if (hamming(hashes[keyed[a].second], hashes[keyed[b].second]) <= threshold)
                        sets.join(keyed[a].second, keyed[b].second);
            start = end;
        }
    }
}

DuplicateGroup makeGroup(DuplicateReason reason, const std::vector<const AssetRecord*>& members) {
    DuplicateGroup group;
    group.reason = reason;
    group.assetIDs.reserve(members.size());
    for (const AssetRecord* member : members) group.assetIDs.push_back(member->id);
    group.suggestedKeeper = bestKeeper(members).id;
    return group;
}

std::vector<DuplicateGroup> find(const std::vector<AssetRecord>& assets, int64_t threshold, const Joiner& join) {
    std::vector<DuplicateGroup> groups;

    // Digests compare as exact strings: a digest in other letter case is
    // another digest. Groups keep the order their digest first appeared in.
    std::unordered_map<std::string, size_t> slotOfDigest;
    std::vector<std::vector<const AssetRecord*>> byDigest;
    for (const auto& asset : assets) {
        const auto primary = asset.primaryResource();
        // An asset without a digest is skipped here only; it can still be grouped by its
        // perceptual hash.
        if (!primary || !primary->sha256) continue;
        // The map is offered the index the next list would get, so a new digest must add its list
        // at once to keep slots and lists in step.
        const auto [at, inserted] = slotOfDigest.try_emplace(*primary->sha256, byDigest.size());
        if (inserted) byDigest.emplace_back();
        byDigest[at->second].push_back(&asset);
    }
    std::unordered_map<std::string_view, bool> taken;
    for (const auto& members : byDigest) {
        if (members.size() < 2) continue;
        groups.push_back(makeGroup(DuplicateReason::identicalFile, members));
        for (const AssetRecord* member : members) taken[member->id] = true;
    }

    // Both vectors grow together: a position in `hashes`, and so in `sets`, names the candidate at
    // the same index.
    std::vector<const AssetRecord*> candidates;
    std::vector<uint64_t> hashes;
    for (const auto& asset : assets) {
        if (!asset.perceptualHash || taken.contains(asset.id)) continue;
        candidates.push_back(&asset);
        hashes.push_back(*asset.perceptualHash);
    }
    DisjointSets sets(candidates.size());
    join(hashes, threshold, sets);

    std::unordered_map<size_t, size_t> slotOfRoot;
    std::vector<std::vector<const AssetRecord*>> components;
    for (size_t position = 0; position < candidates.size(); ++position) {
        const auto [at, inserted] = slotOfRoot.try_emplace(sets.root(position), components.size());
        if (inserted) components.emplace_back();
        components[at->second].push_back(candidates[position]);
    }
    for (const auto& members : components)
        if (members.size() > 1) groups.push_back(makeGroup(DuplicateReason::visuallySimilar, members));

    // Stability keeps digest groups ahead of similar ones of equal size, as they were added first.
    std::stable_sort(groups.begin(), groups.end(), [](const DuplicateGroup& a, const DuplicateGroup& b) {
        return a.assetIDs.size() > b.assetIDs.size();
    });
    return groups;
}

bool hasEditedResource(const AssetRecord& asset) {
    return std::any_of(asset.resources.begin(), asset.resources.end(),
                       [](const ResourceFile& r) { return r.role == ResourceRole::edited; });
}

// -1 when a is better, 1 when b is, 0 when the four rules cannot tell.
int compareKeepers(const AssetRecord& a, const AssetRecord& b) {
    if (a.isFavorite != b.isFavorite) return a.isFavorite ? -1 : 1;
    const bool aEdited = hasEditedResource(a), bEdited = hasEditedResource(b);
    if (aEdited != bEdited) return aEdited ? -1 : 1;
    const int64_t aPixels = a.pixelWidth * a.pixelHeight, bPixels = b.pixelWidth * b.pixelHeight;
    if (aPixels != bPixels) return aPixels > bPixels ? -1 : 1;
    const int64_t aBytes = a.totalBytes(), bBytes = b.totalBytes();
    if (aBytes != bBytes) return aBytes > bBytes ? -1 : 1;
    return 0;
}

} // namespace

std::vector<DuplicateGroup> findGroups(const std::vector<AssetRecord>& assets, int64_t hashThreshold) {
    return find(assets, hashThreshold, joinThroughBlocks);
}

std::vector<DuplicateGroup> findGroupsPairwise(const std::vector<AssetRecord>& assets, int64_t hashThreshold) {
    return find(assets, hashThreshold, joinEveryPair);
}

const AssetRecord& bestKeeper(const std::vector<const AssetRecord*>& assets) {
    const AssetRecord* best = assets.front();
    // Only a strictly better asset replaces `best`, so the earliest of equals stays.
    for (size_t i = 1; i < assets.size(); ++i)
        if (compareKeepers(*assets[i], *best) < 0) best = assets[i];
    return *best;
}

const AssetRecord& bestKeeper(const std::vector<AssetRecord>& assets) {
    std::vector<const AssetRecord*> pointers;
    pointers.reserve(assets.size());
    for (const auto& asset : assets) pointers.push_back(&asset);
    // The result refers to an element of `assets`, not to the local pointer list, so it outlives
    // this call.
    return bestKeeper(pointers);
}

uint64_t dHash(const std::array<uint8_t, 72>& grayscale9x8) {
    uint64_t hash = 0;
    for (int row = 0; row < 8; ++row)
        for (int column = 0; column < 8; ++column) {
            // Nine values give eight comparisons per row, so `at + 1` never leaves the row; the
            // last pair is 70 and 71.
            const size_t at = static_cast<size_t>(9 * row + column);
            hash = (hash << 1) | (grayscale9x8[at] > grayscale9x8[at + 1] ? 1u : 0u);
        }
    return hash;
}

// XOR leaves a 1 wherever the bits differ: 1011 and 1101 give 0110, a distance of 2.
int hamming(uint64_t a, uint64_t b) { return std::popcount(a ^ b); }

} // namespace pelorin::DuplicateFinder

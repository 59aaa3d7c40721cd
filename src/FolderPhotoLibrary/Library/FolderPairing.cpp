/*
 * Sorts one folder's file names into library items by a case-folded base name. pairFolder puts
 * each recognised name in a group with the others of its base, then settles each group on its own:
 * the first still, raw or movie leads a main item, and stills, raws and movies with no place in it
 * become items through standalone. Results refer to files by index into the caller's list, and no
 * state outlives a call.
 */
#include "FolderPhotoLibrary/Library/FolderPairing.h"

#include "FolderPhotoLibrary/Scanning/FileTypes.h"
#include "PelorinCore/Foundation/Unicode.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <numeric>

namespace pelorin {

namespace {

namespace RT = photos::ResourceType;

// `index` is the position in the caller's list, not in the sorted order, because that is what the
// results report.
struct Entry {
    size_t index;
    LibraryFileKind kind;
    std::string foldedName;
    bool edit = false;
};

/// Case folding with a fast path for the plain ASCII names cameras write.
std::string fold(const std::string& text) {
    // Read as unsigned char: where plain char is signed, a byte of 0x80 or more would be negative
    // and fail this test.
    for (unsigned char c : text)
        if (c >= 0x80) return unicode::foldCase(text);
    std::string out(text);
    // tolower is undefined for negative values other than EOF, hence the cast before the call.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Cuts at the last dot only: "a.b.jpg" gives "a.b", and a name without a dot comes back whole.
std::string stem(const std::string& name) {
    const auto dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

/// "img_e1234" → "img_1234"; anything else unchanged.
std::string originalBase(const std::string& foldedStem, bool& isEdit) {
    isEdit = false;
    // Expects folded text, since the prefix is compared in lower case. Needs at least one
    // character after "img_e", digits only, so "img_edit" stays as it is.
    if (foldedStem.size() > 5 && foldedStem.rfind("img_e", 0) == 0 &&
        foldedStem.find_first_not_of("0123456789", 5) == std::string::npos) {
        isEdit = true;
        return "img_" + foldedStem.substr(5);
    }
    return foldedStem;
}

// Gives the order of resources within an item. pairFolder also reads 3 and above as a sign of an
// edit, so a new rank has to fit both uses. Adjustment data takes the default, 5.
int rank(int type) {
    switch (type) {
    case RT::photo:
    case RT::video:
        return 0;
    case RT::pairedVideo:
        return 1;
    case RT::alternatePhoto:
        return 2;
    case RT::fullSizePhoto:
    case RT::fullSizeVideo:
        return 3;
    case RT::fullSizePairedVideo:
        return 4;
    default:
        return 5;
    }
}

// Makes a one-file item. In group "img_0001" the file "IMG_0001.PNG" gets the key
// "img_0001//img_0001.png". A raw counts as a photo here.
PairedItem standalone(const std::string& base, const Entry& e) {
    PairedItem item;
    // "//" never occurs in a path, so no folder-and-name key can match it.
    item.key = base + "//" + e.foldedName;
    const bool movie = e.kind == LibraryFileKind::movie;
    item.mediaType = movie ? photos::MediaType::video : photos::MediaType::image;
    item.playbackStyle = movie ? photos::PlaybackStyle::video : photos::PlaybackStyle::image;
    item.resources.push_back({e.index, movie ? RT::video : RT::photo});
    return item;
}

} // namespace

std::vector<PairedItem> pairFolder(const std::vector<std::string>& names) {
    std::vector<size_t> order(names.size());
    std::iota(order.begin(), order.end(), size_t{0});
    // Makes the result independent of the order of the caller's list: the first file of each kind
    // is the one whose name sorts first, so "IMG_1.HEIC" leads over "IMG_1.JPG".
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return names[a] < names[b]; });

    std::map<std::string, std::vector<Entry>> groups;
    for (size_t i : order) {
        const std::string& name = names[i];
        if (name.empty() || name[0] == '.') continue;
        const auto type = libraryFileType(name);
        if (!type) continue;
        std::string s = stem(name);
        // "IMG_0001.HEIC.xmp" describes IMG_0001 as much as "IMG_0001.xmp" does.
        if (type->kind == LibraryFileKind::sidecar && libraryFileType(s)) s = stem(s);
        Entry e{i, type->kind, fold(name)};
        // Sets `e.edit` as well, so it must run before `e` is moved away. "IMG_E0001.JPG" lands in
        // group "img_0001" as an edit.
        const std::string base = originalBase(fold(s), e.edit);
        groups[base].push_back(std::move(e));
    }

    std::vector<PairedItem> out;
    for (auto& [base, entries] : groups) {
        std::vector<const Entry*> stills, raws, movies, editStills, editMovies, aaes, xmps;
        for (const auto& e : entries) {
            // An edited raw is handled as an edited still. The edit mark plays no part for
            // adjustment files and sidecars.
            switch (e.kind) {
            case LibraryFileKind::still:
                (e.edit ? editStills : stills).push_back(&e);
                break;
            case LibraryFileKind::raw:
                (e.edit ? editStills : raws).push_back(&e);
                break;
            case LibraryFileKind::movie:
                (e.edit ? editMovies : movies).push_back(&e);
                break;
            case LibraryFileKind::adjustment:
                aaes.push_back(&e);
                break;
            case LibraryFileKind::sidecar:
                xmps.push_back(&e);
                break;
            }
        }

        std::vector<PairedItem> extra;
        PairedItem main;
        main.key = base;
        bool hasMain = false;
        if (!stills.empty() || !raws.empty()) {
            hasMain = true;
            main.mediaType = photos::MediaType::image;
            main.playbackStyle = photos::PlaybackStyle::image;
            // The first raw not yet used by the main item. One still and two raws: raws[0] becomes
            // the alternate and raws[1] stands alone.
            size_t firstRaw = 0;
            if (!stills.empty()) {
                main.resources.push_back({stills[0]->index, RT::photo});
                for (size_t k = 1; k < stills.size(); ++k) extra.push_back(standalone(base, *stills[k]));
                if (!raws.empty()) {
                    main.resources.push_back({raws[0]->index, RT::alternatePhoto});
                    firstRaw = 1;
                }
            } else {
                main.resources.push_back({raws[0]->index, RT::photo});
                firstRaw = 1;
            }
            for (size_t k = firstRaw; k < raws.size(); ++k) extra.push_back(standalone(base, *raws[k]));
            if (!movies.empty()) {
                main.resources.push_back({movies[0]->index, RT::pairedVideo});
                main.mediaSubtypes |= photos::MediaSubtype::photoLive;
                main.playbackStyle = photos::PlaybackStyle::livePhoto;
                for (size_t k = 1; k < movies.size(); ++k) extra.push_back(standalone(base, *movies[k]));
            }
        } else if (!movies.empty()) {
            hasMain = true;
            main.mediaType = photos::MediaType::video;
            main.playbackStyle = photos::PlaybackStyle::video;
            main.resources.push_back({movies[0]->index, RT::video});
            for (size_t k = 1; k < movies.size(); ++k) extra.push_back(standalone(base, *movies[k]));
        }

        if (hasMain) {
            const bool live = (main.mediaSubtypes & photos::MediaSubtype::photoLive) != 0;
            const bool video = main.mediaType == photos::MediaType::video;
            // An edited still has no role in a video item, so there even the first one stands
            // alone.
            for (size_t k = 0; k < editStills.size(); ++k) {
                if (k == 0 && !video) main.resources.push_back({editStills[k]->index, RT::fullSizePhoto});
                else extra.push_back(standalone(base, *editStills[k]));
            }
            // The first edited movie needs a video or a live photo to belong to; beside a plain
            // still it stands alone.
            for (size_t k = 0; k < editMovies.size(); ++k) {
                if (k == 0 && video) main.resources.push_back({editMovies[k]->index, RT::fullSizeVideo});
                else if (k == 0 && live) main.resources.push_back({editMovies[k]->index, RT::fullSizePairedVideo});
                else extra.push_back(standalone(base, *editMovies[k]));
            }
            // Must come before the rank test below: the adjustment file ranks 5 and so marks the
            // item as adjusted.
            if (!aaes.empty()) main.resources.push_back({aaes[0]->index, RT::adjustmentData});
            for (const auto& r : main.resources)
                if (rank(r.type) >= 3) main.hasAdjustments = true;
            // The user's own sidecar is one of the item's files, backed up
            // with it byte for byte. A raw developer keeps its edit recipe
            // there, so it is adjustment data, after the ".AAE"; it is not an
            // edit of its own, so it leaves `hasAdjustments` as it is.
            for (const auto* x : xmps) {
                main.sidecars.push_back(x->index);
                main.resources.push_back({x->index, RT::adjustmentData});
            }
            // Stable, because the ".AAE" and the sidecars share rank 5 and must keep the order
            // they were added in. A still, raw and movie added as ranks 0, 2, 1 come out as photo,
            // paired video, alternate.
            std::stable_sort(main.resources.begin(), main.resources.end(),
                             [](const PairedResource& a, const PairedResource& b) { return rank(a.type) < rank(b.type); });
            out.push_back(std::move(main));
        } else {
            // Edits without an original become items of their own; adjustment files and sidecars
            // alone make none.
            for (const auto* e : editStills) extra.push_back(standalone(base, *e));
            for (const auto* e : editMovies) extra.push_back(standalone(base, *e));
        }
        for (auto& item : extra) out.push_back(std::move(item));
    }
    return out;
}

} // namespace pelorin

#pragma once
// The words and numbers the library screens write: counts with their noun,
// dates in the user's locale and time zone, the viewer's title and its
// sentence for an original that cannot be reached, and the inspector's
// labels.
//
// Stateless; any thread (ICU formatters are made per call).

#include "PelorinCore/Foundation/Date.h"
#include "PelorinCore/Records/AssetRecord.h"
#include "PelorinCore/Records/AssetStorageLocation.h"
#include "PelorinCore/Records/GeoLocation.h"
#include "PelorinCore/Records/MediaKind.h"
#include "PelorinCore/Records/ResourceRole.h"

#include <QString>

#include <cstdint>
#include <vector>

namespace pelorin {

struct LibraryTexts {
    enum class DateStyle { abbreviated, long_ };

    static constexpr const char* kNoCopyYet = "No backed-up copy is available yet.";

    /// "<n> <singular>" when `count` is 1, else "<n> <plural>"; n grouped
    /// as the user's locale groups numbers.
    static QString counted(std::int64_t count, const char* singular, const char* plural);
    /// The date in `style` with the short time style, in the user's locale
    /// and time zone.
    static QString dateTime(Date date, DateStyle style);
    /// The viewer's title: the item's title when it has one (an empty one
    /// included), else its capture date (abbreviated), else "Photo".
    static QString viewerTitle(const AssetRecord& item);
    /// Why the full-size original cannot be shown: the disconnected
    /// destinations that hold a copy, else that no copy is available yet.
    static QString unavailableSentence(const std::vector<AssetStorageLocation>& locations);
    /// "Original", "Edited version", …
    static QString roleLabel(ResourceRole role);
    /// "Photo", "Video", "Live Photo" or "Unknown".
    static QString kindText(MediaKind kind);
    /// "48.8584, 2.2945".
    static QString coordinates(const GeoLocation& location);
};

} // namespace pelorin

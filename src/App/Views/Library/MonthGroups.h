#pragma once
// The month sections of a grid's list: one group per calendar month of the
// items' capture dates in the user's calendar and time zone, plus "Undated"
// for items without a date. Groups come in the order of their first item and
// keep list order inside; items of one month that are not adjacent gather in
// the group of that month's first item.
//
// Grown as pages arrive (`append`) with a key-to-group index, so a page
// costs its own length and painting never rebuilds the groups.
//
// Main thread only (holds ICU formatters).

#include "PelorinCore/Foundation/MonthFormatter.h"
#include "PelorinCore/Foundation/TimeZone.h"
#include "PelorinCore/Records/AssetSummary.h"

#include <QString>

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace pelorin {

class MonthGroups {
public:
    static constexpr const char* kUndatedKey = "undated";
    static constexpr const char* kUndatedTitle = "Undated";

    struct Group {
        std::string id;        ///< "2024-03", or "undated"
        QString title;         ///< "March 2024" in the title locale, or "Undated"
        std::vector<int> rows; ///< the items' positions in the list, in list order
    };
    /// Where one item of the list sits.
    struct Position {
        int group = 0;
        int index = 0; ///< within the group
    };

    /// `locale`: an ICU locale identifier for the titles.
    MonthGroups(const TimeZone& zone, std::string_view locale);
    /// The user's time zone and locale.
    MonthGroups();

    void clear();
    /// Adds `items[from...]`, which follow the rows already added.
    void append(const std::vector<AssetSummary>& items, std::size_t from);

    const std::vector<Group>& groups() const { return groups_; }
    const Position& position(int row) const { return positions_[static_cast<std::size_t>(row)]; }
    int itemCount() const { return static_cast<int>(positions_.size()); }

private:
    MonthFormatter formatter_;
    std::vector<Group> groups_;
    std::unordered_map<std::string, int> index_;
    std::vector<Position> positions_;
};

} // namespace pelorin

/*
 * Sorts a photo list into month sections as its pages arrive. append turns the date of each new
 * item into a month key, finds or opens the group for that key, and records the item both in the
 * group and in positions_, which runs parallel to the list. clear empties all three stores
 * together.
 */
#include "App/Views/Library/MonthGroups.h"

namespace pelorin {

MonthGroups::MonthGroups(const TimeZone& zone, std::string_view locale) : formatter_(zone, locale) {}

MonthGroups::MonthGroups() : MonthGroups(TimeZone::current(), MonthFormatter::currentLocale()) {}

void MonthGroups::clear() {
    groups_.clear();
    index_.clear();
    positions_.clear();
}

void MonthGroups::append(const std::vector<AssetSummary>& items, std::size_t from) {
    positions_.reserve(items.size());
    // Rows before from must already have been added, because position() looks items up by list
    // row.
    for (std::size_t row = from; row < items.size(); ++row) {
        const AssetSummary& item = items[row];
        std::string key = item.creationDate ? formatter_.key(*item.creationDate) : std::string(kUndatedKey);
        auto found = index_.find(key);
        if (found == index_.end()) {
            const QString title = item.creationDate ? QString::fromStdString(formatter_.title(*item.creationDate))
                                                    : QString::fromLatin1(kUndatedTitle);
            groups_.push_back({key, title, {}});
            found = index_.emplace(std::move(key), static_cast<int>(groups_.size()) - 1).first;
        }
        Group& group = groups_[static_cast<std::size_t>(found->second)];
        positions_.push_back({found->second, static_cast<int>(group.rows.size())});
        group.rows.push_back(static_cast<int>(row));
    }
}

} // namespace pelorin

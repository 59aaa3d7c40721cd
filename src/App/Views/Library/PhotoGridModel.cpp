/*
 * Keeps the photo rows and their month groups in step: a change alters the row vector first and
 * then lets the groups read it, both between Qt's begin and end calls, so a view told of the
 * change finds the two agreeing.
 */
#include "App/Views/Library/PhotoGridModel.h"

#include <iterator>
#include <utility>

namespace pelorin {

PhotoGridModel::PhotoGridModel(QObject* parent) : QAbstractListModel(parent) {}

int PhotoGridModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(items_.size());
}

QVariant PhotoGridModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) return {};
    if (role == Qt::DisplayRole || role == kIdRole) return QString::fromStdString(item(index.row()).id);
    return {};
}

void PhotoGridModel::replace(std::vector<AssetSummary> items) {
    beginResetModel();
    items_ = std::move(items);
    groups_.clear();
    groups_.append(items_, 0);
    endResetModel();
}

void PhotoGridModel::append(std::vector<AssetSummary> items) {
    if (items.empty()) return;
    const int first = rowCount();
    // Qt wants the last row inclusive: 300 items added to 300 give rows 300 to 599. An empty page
    // would give a last row before the first, hence the return above.
    beginInsertRows(QModelIndex(), first, first + static_cast<int>(items.size()) - 1);
    items_.insert(items_.end(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
    groups_.append(items_, static_cast<std::size_t>(first));
    endInsertRows();
}

} // namespace pelorin

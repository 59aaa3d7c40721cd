#pragma once
// The list a photo grid shows: the items in list order, one row each, with
// their month groups kept alongside. Replaced whole for a new first page or
// fixed list, grown at the end for a next page.
//
// Main thread only.

#include "App/Views/Library/MonthGroups.h"
#include "PelorinCore/Records/AssetSummary.h"

#include <QAbstractListModel>

#include <vector>

namespace pelorin {

class PhotoGridModel final : public QAbstractListModel {
    Q_OBJECT

public:
    /// The item's identifier, as text, under this role and Qt::DisplayRole.
    static constexpr int kIdRole = Qt::UserRole + 1;

    explicit PhotoGridModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;

    const std::vector<AssetSummary>& items() const { return items_; }
    const AssetSummary& item(int row) const { return items_[static_cast<std::size_t>(row)]; }
    const MonthGroups& groups() const { return groups_; }

    void replace(std::vector<AssetSummary> items);
    void append(std::vector<AssetSummary> items);

private:
    std::vector<AssetSummary> items_;
    MonthGroups groups_;
};

} // namespace pelorin

#pragma once
// The "Library" section: the whole backed-up library in the photo grid,
// narrowed by a scope (all, favourites, videos) and a capture year. The
// screen reads nothing itself: it builds the grid's filter from the two
// choices and the model's year list, which the model reads off the main
// thread.
//
// Main thread only; the services must outlive the view.

#include "App/Views/Library/LibraryServices.h"
#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCore/Records/YearCount.h"

#include <QWidget>

#include <array>
#include <cstdint>
#include <optional>

class QButtonGroup;
class QToolButton;

namespace pelorin {

class PhotoGridView;

class LibraryView final : public QWidget {
    Q_OBJECT

public:
    enum class Scope { all, favorites, videos };
    static constexpr std::array<Scope, 3> kScopes{Scope::all, Scope::favorites, Scope::videos};
    static QString rawValue(Scope scope);
    static std::optional<Scope> scopeFromRawValue(const QString& text);
    static Catalog::Filter filter(Scope scope);
    /// The scope's filter, limited to the year's range in UTC when given.
    static Catalog::Filter filter(Scope scope, const std::optional<YearCount>& year);

    explicit LibraryView(LibraryServices& services, QWidget* parent = nullptr);

    Scope scope() const { return scope_; }
    void setScope(Scope scope);
    const std::optional<std::int64_t>& year() const { return year_; }
    void setYear(std::optional<std::int64_t> year);
    /// The chosen year when the model's list has it.
    std::optional<YearCount> matchedYear() const;
    PhotoGridView& grid() const { return *grid_; }
    QToolButton& yearMenu() const { return *yearButton_; }

private:
    void rebuild();

    LibraryServices& services_;
    Scope scope_ = Scope::all;
    std::optional<std::int64_t> year_;
    QToolButton* yearButton_;
    QButtonGroup* scopes_;
    PhotoGridView* grid_;
};

} // namespace pelorin

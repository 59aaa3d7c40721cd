#pragma once
// The "Duplicates" section: the groups of visible items that are copies of
// each other (identical files, or pictures that look the same), each with
// the copy suggested to keep crowned. In folder-copy mode the other copies
// of a group, or of every group after a confirmation, are set aside: moved
// into the library's "Duplicates" folder, hidden and tagged, never deleted.
// In native storage mode the drives are write-once archives and the screen
// is review only.
//
// The whole library is read and searched on the catalog worker when the
// screen is made and whenever the library statistics change; only the
// latest load's answer is shown, and only while the screen lives. A missing
// catalog or a failed read shows no groups. A set-aside runs on the same
// worker (so the load after it sees its result) and refreshes the central
// state when done; while one is under way every set-aside button is off.
//
// Main thread only; the services must outlive the view.

#include "App/Views/Library/LibraryServices.h"
#include "PelorinCore/Organizing/DuplicateGroup.h"

#include <QWidget>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class QLabel;
class QMessageBox;
class QPushButton;
class QVBoxLayout;

namespace pelorin {

class EmptyStateView;
class QueuedReceiver;

class DuplicatesView final : public QWidget {
    Q_OBJECT

public:
    /// Two pictures look the same when their hashes differ in at most this
    /// many bits.
    static constexpr int kHashThreshold = 4;

    explicit DuplicatesView(LibraryServices& services, QWidget* parent = nullptr);
    ~DuplicatesView() override;

    const std::vector<DuplicateGroup>& groups() const { return groups_; }
    /// A group's members other than its suggested keeper, in the group's order.
    static std::vector<std::string> extras(const DuplicateGroup& group);
    /// Every group's extras, in group order.
    std::vector<std::string> extras() const;

    /// "<n> group(s) found", "<m> copy/copies can be set aside. …",
    /// "Set aside <k> copy/copies" and "Set aside <m> copy/copies?".
    static QString groupsFoundText(std::int64_t groups);
    static QString canSetAsideText(std::int64_t copies);
    static QString setAsideButtonText(std::int64_t copies);
    static QString confirmationTitle(std::int64_t copies);
    static QString reviewOnlyNote();

    /// Reads the library and finds the groups again.
    void reload();
    /// Sets the group's extras aside (folder-copy mode), then loads again.
    void setAsideGroup(const DuplicateGroup& group);
    /// Shows the confirmation for setting every group's extras aside.
    void askSetAsideAll();
    /// The confirmation's action.
    void setAsideAll();
    /// The confirmation while it is shown, else null.
    QMessageBox* confirmation() const;
    /// A set-aside is under way.
    bool settingAside() const { return settingAside_; }
    /// A load or set-aside has not been answered yet.
    bool busy() const { return settingAside_ || shownGeneration_ != generation_; }

private:
    void showGroups(std::vector<DuplicateGroup> groups, std::uint64_t generation);
    void setAside(std::vector<std::string> ids);
    void updateSummary();
    QWidget* groupCard(const DuplicateGroup& group);

    LibraryServices& services_;
    std::shared_ptr<QueuedReceiver> receiver_;
    /// The loads asked for, and the one shown; the first is due at once.
    std::uint64_t generation_ = 1;
    std::uint64_t shownGeneration_ = 0;
    std::vector<DuplicateGroup> groups_;
    bool settingAside_ = false;
    QLabel* count_;
    QLabel* note_;
    QPushButton* setAsideAllButton_;
    EmptyStateView* empty_;
    QWidget* cards_ = nullptr;
    QVBoxLayout* column_;
    QMessageBox* confirmation_ = nullptr;
};

} // namespace pelorin

#pragma once
// A backup plan: one date range of one photo library onto one destination,
// divided into slots (one per calendar month, plus one for undated items),
// each carried out as one backup chunk. Holds the slots' progress, the plan's
// state, the space to keep free, the month order and the links to the plan it
// continues or that continues it.
//
// The identity, library, destination, selection and creation time are fixed
// once made (constructor or decoding); the other fields belong to the plan's
// owner, which changes them directly. Plain values; copies may be used on any
// thread, one holder changes a copy at a time.

#include "PelorinCore/Backup/BackupSelection.h"
#include "PelorinCore/Foundation/Date.h"
#include "PelorinCore/Coding/JSONCodingFwd.h"
#include "PelorinCore/Foundation/UUID.h"
#include "Platform/Foundation/IdentifierSource.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelorin {

/// The order in which a plan's months are copied. Its raw text is also its id.
enum class BackupOrder { newestFirst, oldestFirst };
inline constexpr std::array<BackupOrder, 2> allBackupOrders{BackupOrder::newestFirst, BackupOrder::oldestFirst};
std::string_view rawValue(BackupOrder order);
std::optional<BackupOrder> backupOrderFromRawValue(std::string_view text);
/// "Newest first" or "Oldest first", as the order picker shows it.
std::string_view title(BackupOrder order);

class BackupPlan {
public:
    enum class State { ready, running, paused, failed, complete, driveFull, continued };
    static std::string_view rawValue(State state);
    static std::optional<State> stateFromRawValue(std::string_view text);

    /// One part of a plan; every field belongs to its owner.
    struct Slot {
        enum class State { pending, running, paused, failed, complete, alreadyStored, empty };
        static std::string_view rawValue(State state);
        static std::optional<State> stateFromRawValue(std::string_view text);
        /// complete, alreadyStored and empty: never worked on again.
        static bool isFinished(State state);

        /// The id of the one slot of items without a capture date; a slot
        /// with this id is the undated slot whatever its selection says.
        static constexpr std::string_view undatedID = "undated";

        /// A pending slot without chunk, error or backed-up count.
        Slot(std::string id, std::string title, BackupSelection selection, int64_t plannedAssetCount);

        std::string id;
        std::string title;
        BackupSelection selection;
        int64_t plannedAssetCount;
        std::optional<UUID> chunkID;
        State state = State::pending;
        std::optional<std::string> lastError;
        std::optional<int64_t> backedUpAssetCount;

        friend bool operator==(const Slot& a, const Slot& b);
    };

    /// A `ready` plan with a new id from `identifiers`, created at `now`,
    /// without error or links.
    BackupPlan(std::string name, UUID sourceLibraryID, UUID destinationID, BackupSelection selection,
               std::vector<Slot> slots, bool acceptedUncertainty, int64_t reserveBytes, BackupOrder order, Date now,
               IdentifierSource& identifiers);

    const UUID& id() const { return id_; }
    const UUID& sourceLibraryID() const { return sourceLibraryID_; }
    const UUID& destinationID() const { return destinationID_; }
    const BackupSelection& selection() const { return selection_; }
    Date createdAt() const { return createdAt_; }

    std::string name;
    std::vector<Slot> slots;
    State state = State::ready;
    std::optional<std::string> lastError;
    bool acceptedUncertainty = false;
    int64_t reserveBytes = 0;
    /// Absent in plans stored before orders existed: they run oldest first.
    std::optional<BackupOrder> order;
    std::optional<UUID> continuedFromPlanID;
    std::optional<UUID> continuedToPlanID;

    BackupOrder runOrder() const { return order.value_or(BackupOrder::oldestFirst); }
    /// False only for `complete` and `continued`.
    bool isOpen() const { return state != State::complete && state != State::continued; }
    int64_t finishedSlots() const;
    int64_t plannedAssetCount() const;
    /// Indices into `slots` in working order: dated slots (those with a start
    /// bound) by start instant in run order, stable for equal starts, then the
    /// others in list order.
    std::vector<size_t> runSequence() const;

    friend bool operator==(const BackupPlan& a, const BackupPlan& b);

private:
    struct Fixed {
        UUID id;
        UUID sourceLibraryID;
        UUID destinationID;
        BackupSelection selection;
        Date createdAt;
    };
    BackupPlan(Fixed fixed, std::string name, std::vector<Slot> slots);
    friend struct JsonCoding<BackupPlan>;

    UUID id_;
    UUID sourceLibraryID_;
    UUID destinationID_;
    BackupSelection selection_;
    Date createdAt_;
};

template <>
struct JsonCoding<BackupOrder> {
    static void encode(Json& out, BackupOrder value);
    static BackupOrder decode(const JsonReader& in);
};
template <>
struct JsonCoding<BackupPlan::State> {
    static void encode(Json& out, BackupPlan::State value);
    static BackupPlan::State decode(const JsonReader& in);
};
template <>
struct JsonCoding<BackupPlan::Slot::State> {
    static void encode(Json& out, BackupPlan::Slot::State value);
    static BackupPlan::Slot::State decode(const JsonReader& in);
};
template <>
struct JsonCoding<BackupPlan::Slot> {
    static void encode(Json& out, const BackupPlan::Slot& value);
    static BackupPlan::Slot decode(const JsonReader& in);
};
template <>
struct JsonCoding<BackupPlan> {
    static void encode(Json& out, const BackupPlan& value);
    static BackupPlan decode(const JsonReader& in);
};

} // namespace pelorin

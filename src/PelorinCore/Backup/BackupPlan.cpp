/*
 * Compares backup plans and their slots, works out the order in which slots run, and carries both
 * to and from JSON. Enumerated values travel as their raw texts, and each lookup from text
 * searches by calling `rawValue`, so a spelling is written down once. Reading a plan reads its
 * slots through the slot coding, builds the plan from its identity, name and slots, and then
 * assigns the remaining fields one by one.
 */
#include "PelorinCore/Backup/BackupPlan.h"

#include "PelorinCore/Coding/JSONCoding.h"
#include "PelorinCore/Coding/ValueEquality.h"

#include <algorithm>

namespace pelorin {

std::string_view rawValue(BackupOrder order) {
    switch (order) {
    case BackupOrder::newestFirst: return "newestFirst";
    case BackupOrder::oldestFirst: return "oldestFirst";
    }
    // Reached only by a value outside the enumerators. The switch has no `default`, so a compiler
    // can warn when a new enumerator lacks a case.
    return "";
}

// The match is exact, including case: "newestFirst" is found, "newestfirst" gives nullopt.
std::optional<BackupOrder> backupOrderFromRawValue(std::string_view text) {
    for (auto order : allBackupOrders)
        if (rawValue(order) == text) return order;
    return std::nullopt;
}

std::string_view title(BackupOrder order) {
    switch (order) {
    case BackupOrder::newestFirst: return "Newest first";
    case BackupOrder::oldestFirst: return "Oldest first";
    }
    return "";
}

std::string_view BackupPlan::rawValue(State state) {
    switch (state) {
    case State::ready: return "ready";
    case State::running: return "running";
    case State::paused: return "paused";
    case State::failed: return "failed";
    case State::complete: return "complete";
    case State::driveFull: return "driveFull";
    case State::continued: return "continued";
    }
    return "";
}

std::optional<BackupPlan::State> BackupPlan::stateFromRawValue(std::string_view text) {
    // This list has to name every state. One added to the enum and to `rawValue` but forgotten
    // here would still be written, yet its text would give nullopt when read back.
    for (auto s : {State::ready, State::running, State::paused, State::failed, State::complete, State::driveFull,
                   State::continued})
        if (rawValue(s) == text) return s;
    return std::nullopt;
}

std::string_view BackupPlan::Slot::rawValue(State state) {
    switch (state) {
    case State::pending: return "pending";
    case State::running: return "running";
    case State::paused: return "paused";
    case State::failed: return "failed";
    case State::complete: return "complete";
    case State::alreadyStored: return "alreadyStored";
    case State::empty: return "empty";
    }
    return "";
}

std::optional<BackupPlan::Slot::State> BackupPlan::Slot::stateFromRawValue(std::string_view text) {
    // As with the plan's states, a state left out of this list could be written but not recognised
    // on reading.
    for (auto s : {State::pending, State::running, State::paused, State::failed, State::complete,
                   State::alreadyStored, State::empty})
        if (rawValue(s) == text) return s;
    return std::nullopt;
}

// Slots that are `alreadyStored` or `empty` count as finished beside `complete`, while `paused`
// and `failed` do not. For slots in the states complete, empty and failed, `finishedSlots`
// therefore gives 2.
bool BackupPlan::Slot::isFinished(State state) {
    return state == State::complete || state == State::alreadyStored || state == State::empty;
}

BackupPlan::Slot::Slot(std::string id, std::string title, BackupSelection selection, int64_t plannedAssetCount)
    : id(std::move(id)), title(std::move(title)), selection(std::move(selection)),
      plannedAssetCount(plannedAssetCount) {}

// Plan equality compares its slots through this operator, so a new slot field has to be added here
// too; otherwise two plans differing only in that field would compare equal.
bool operator==(const BackupPlan::Slot& a, const BackupPlan::Slot& b) {
    return valueEqual(a.id, b.id) && valueEqual(a.title, b.title) && a.selection == b.selection &&
           a.plannedAssetCount == b.plannedAssetCount && a.chunkID == b.chunkID && a.state == b.state &&
           valueEqual(a.lastError, b.lastError) && a.backedUpAssetCount == b.backedUpAssetCount;
}

// For a new plan: the id is drawn from `identifiers` and `now` becomes the creation date. State,
// last error and the links to other plans are not set here and keep their declared defaults.
BackupPlan::BackupPlan(std::string name, UUID sourceLibraryID, UUID destinationID, BackupSelection selection,
                       std::vector<Slot> slots, bool acceptedUncertainty, int64_t reserveBytes, BackupOrder order,
                       Date now, IdentifierSource& identifiers)
    : name(std::move(name)), slots(std::move(slots)), acceptedUncertainty(acceptedUncertainty),
      reserveBytes(reserveBytes), order(order), id_(UUID::newFrom(identifiers)), sourceLibraryID_(sourceLibraryID),
      destinationID_(destinationID), selection_(std::move(selection)), createdAt_(now) {}

// For a plan being read: id and creation date come from `fixed` instead of being drawn anew, so a
// stored plan keeps its identity. The caller still has to assign state, reserve, order and the
// other remaining fields.
BackupPlan::BackupPlan(Fixed fixed, std::string name, std::vector<Slot> slots)
    : name(std::move(name)), slots(std::move(slots)), id_(fixed.id), sourceLibraryID_(fixed.sourceLibraryID),
      destinationID_(fixed.destinationID), selection_(std::move(fixed.selection)), createdAt_(fixed.createdAt) {}

int64_t BackupPlan::finishedSlots() const {
    return std::count_if(slots.begin(), slots.end(), [](const Slot& s) { return Slot::isFinished(s.state); });
}

int64_t BackupPlan::plannedAssetCount() const {
    int64_t total = 0;
    for (const auto& s : slots) total += s.plannedAssetCount;
    return total;
}

// Returns positions in `slots`, which itself stays as it is, so the result holds only until slots
// are inserted, removed or moved. Slots without a start date go last in either order. With starts
// March, none, January, March, newest first gives 0, 3, 2, 1 and oldest first gives 2, 0, 3, 1.
std::vector<size_t> BackupPlan::runSequence() const {
    std::vector<size_t> dated;
    std::vector<size_t> undated;
    for (size_t i = 0; i < slots.size(); ++i) (slots[i].selection.start() ? dated : undated).push_back(i);
    // `order` may be absent, so the direction is taken from `runOrder()` instead of the field.
    const bool newestFirst = runOrder() == BackupOrder::newestFirst;
    std::stable_sort(dated.begin(), dated.end(), [&](size_t a, size_t b) {
        // Dereferencing needs no check here, because `dated` received only positions whose
        // selection has a start.
        const Date sa = *slots[a].selection.start();
        const Date sb = *slots[b].selection.start();
        // Swapping the operands, rather than reversing a sorted list, leaves slots with equal
        // starts in their stored order in both directions. Both forms are strict, as the sort
        // requires.
        return newestFirst ? sb < sa : sa < sb;
    });
    dated.insert(dated.end(), undated.begin(), undated.end());
    return dated;
}

bool operator==(const BackupPlan& a, const BackupPlan& b) {
    // `order` is compared as stored, not through `runOrder()`: a plan without an order differs
    // from one that names an order explicitly, even if both would run alike.
    return a.id_ == b.id_ && valueEqual(a.name, b.name) && a.sourceLibraryID_ == b.sourceLibraryID_ &&
           a.destinationID_ == b.destinationID_ && a.selection_ == b.selection_ && a.createdAt_ == b.createdAt_ &&
           a.slots == b.slots && a.state == b.state && valueEqual(a.lastError, b.lastError) &&
           a.acceptedUncertainty == b.acceptedUncertainty && a.reserveBytes == b.reserveBytes && a.order == b.order &&
           a.continuedFromPlanID == b.continuedFromPlanID && a.continuedToPlanID == b.continuedToPlanID;
}

// ---- JSON

void JsonCoding<BackupOrder>::encode(Json& out, BackupOrder value) {
    RawValueCoding<BackupOrder, &rawValue, &backupOrderFromRawValue>::encode(out, value);
}
BackupOrder JsonCoding<BackupOrder>::decode(const JsonReader& in) {
    return RawValueCoding<BackupOrder, &rawValue, &backupOrderFromRawValue>::decode(in);
}

void JsonCoding<BackupPlan::State>::encode(Json& out, BackupPlan::State value) {
    RawValueCoding<BackupPlan::State, &BackupPlan::rawValue, &BackupPlan::stateFromRawValue>::encode(out, value);
}
BackupPlan::State JsonCoding<BackupPlan::State>::decode(const JsonReader& in) {
    return RawValueCoding<BackupPlan::State, &BackupPlan::rawValue, &BackupPlan::stateFromRawValue>::decode(in);
}

using SlotState = BackupPlan::Slot::State;
void JsonCoding<SlotState>::encode(Json& out, SlotState value) {
    RawValueCoding<SlotState, &BackupPlan::Slot::rawValue, &BackupPlan::Slot::stateFromRawValue>::encode(out, value);
}
SlotState JsonCoding<SlotState>::decode(const JsonReader& in) {
    return RawValueCoding<SlotState, &BackupPlan::Slot::rawValue, &BackupPlan::Slot::stateFromRawValue>::decode(in);
}

void JsonCoding<BackupPlan::Slot>::encode(Json& out, const BackupPlan::Slot& v) {
    // The keys, and the choice of required or optional for each, mirror the slot's `decode`; the
    // two have to change together or stored slots stop reading back.
    JsonObjectWriter w(out);
    w.required("id", v.id);
    w.required("title", v.title);
    w.required("selection", v.selection);
    w.required("plannedAssetCount", v.plannedAssetCount);
    w.optional("chunkID", v.chunkID);
    w.required("state", v.state);
    w.optional("lastError", v.lastError);
    w.optional("backedUpAssetCount", v.backedUpAssetCount);
}

BackupPlan::Slot JsonCoding<BackupPlan::Slot>::decode(const JsonReader& in) {
    // Reading into locals fixes the order in which keys are read; as constructor arguments they
    // could be evaluated in any order.
    auto id = in.required<std::string>("id");
    auto title = in.required<std::string>("title");
    auto selection = in.required<BackupSelection>("selection");
    const auto planned = in.required<int64_t>("plannedAssetCount");
    BackupPlan::Slot slot(std::move(id), std::move(title), std::move(selection), planned);
    slot.chunkID = in.optional<UUID>("chunkID");
    slot.state = in.required<SlotState>("state");
    slot.lastError = in.optional<std::string>("lastError");
    slot.backedUpAssetCount = in.optional<int64_t>("backedUpAssetCount");
    return slot;
}

void JsonCoding<BackupPlan>::encode(Json& out, const BackupPlan& v) {
    JsonObjectWriter w(out);
    w.required("id", v.id_);
    w.required("name", v.name);
    w.required("sourceLibraryID", v.sourceLibraryID_);
    w.required("destinationID", v.destinationID_);
    w.required("selection", v.selection_);
    w.required("createdAt", v.createdAt_);
    w.required("slots", v.slots);
    w.required("state", v.state);
    w.optional("lastError", v.lastError);
    w.required("acceptedUncertainty", v.acceptedUncertainty);
    w.required("reserveBytes", v.reserveBytes);
    // Writes the field itself, not the result of `runOrder()`, so a plan that had no order still
    // has none after a round trip.
    w.optional("order", v.order);
    w.optional("continuedFromPlanID", v.continuedFromPlanID);
    w.optional("continuedToPlanID", v.continuedToPlanID);
}

BackupPlan JsonCoding<BackupPlan>::decode(const JsonReader& in) {
    auto id = in.required<UUID>("id");
    auto name = in.required<std::string>("name");
    auto sourceLibraryID = in.required<UUID>("sourceLibraryID");
    auto destinationID = in.required<UUID>("destinationID");
    auto selection = in.required<BackupSelection>("selection");
    auto createdAt = in.required<Date>("createdAt");
    auto slots = in.required<std::vector<BackupPlan::Slot>>("slots");
    // `selection`, `name` and `slots` are moved into the plan and must not be used below this
    // point.
    BackupPlan plan(BackupPlan::Fixed{id, sourceLibraryID, destinationID, std::move(selection), createdAt},
                    std::move(name), std::move(slots));
    plan.state = in.required<BackupPlan::State>("state");
    plan.lastError = in.optional<std::string>("lastError");
    plan.acceptedUncertainty = in.required<bool>("acceptedUncertainty");
    plan.reserveBytes = in.required<int64_t>("reserveBytes");
    // Optional, unlike `state` or `reserveBytes`, so a stored plan without this key is still
    // accepted and its order stays unset.
    plan.order = in.optional<BackupOrder>("order");
    plan.continuedFromPlanID = in.optional<UUID>("continuedFromPlanID");
    plan.continuedToPlanID = in.optional<UUID>("continuedToPlanID");
    return plan;
}

} // namespace pelorin

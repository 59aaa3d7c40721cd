/*
 * Checks the paired devices and the key-value settings kept in the catalog, including how lookups
 * behave when they cannot be answered. Each test creates its own Catalog and works through its
 * public methods, dropping to raw SQL to damage a table or to see what a row really holds. Time
 * comes from a ScriptedWallClock that moves only when a test advances it, so stored times can be
 * compared with exact offsets from the start.
 */
#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCatalog/Catalog/DatabaseQueue.h"
#include "PelorinCore/Foundation/SQLiteDatabase.h"
#include "Platform/Time/WallClock.h"

#include <gtest/gtest.h>

#include <functional>
#include <unordered_set>

namespace pelorin {
namespace {

using namespace std::chrono_literals;

TEST(CatalogDevices, PairingListingTouchingAndForgetting) {
    Catalog catalog;
    ScriptedWallClock clock;
    const Date start = Date::now(clock);
    EXPECT_TRUE(catalog.devices().empty());
    catalog.addDevice("phone-2", "Second", {1, 2}, clock);
    clock.advance(250ms);
    catalog.addDevice("phone-1", "First", {3}, clock);
    clock.advance(250ms);
    catalog.addDevice("phone-3", "Third", {}, clock);
    auto list = catalog.devices();
    ASSERT_EQ(list.size(), 3u);
    // The list follows pairing time (0, 0.25 and 0.5 seconds after the start), not the id, which
    // would put phone-1 first.
    EXPECT_EQ(list[0].id, "phone-2");
    EXPECT_EQ(list[1].id, "phone-1");
    EXPECT_EQ(list[2].id, "phone-3");
    EXPECT_EQ(list[2].key, std::vector<uint8_t>{});
    EXPECT_FALSE(list[0].lastSeenAt);
    // Stored to the millisecond.
    EXPECT_NEAR(list[0].pairedAt.timeIntervalSince(start), 0, 1e-6);
    EXPECT_NEAR(list[2].pairedAt.timeIntervalSince(start), 0.5, 1e-6);

    clock.advance(90s);
    catalog.touchDevice("phone-2", clock);
    catalog.touchDevice("never-paired", clock);
    list = catalog.devices();
    ASSERT_TRUE(list[0].lastSeenAt);
    // Half a second passed during pairing and 90 seconds after it. Touching an unknown id adds no
    // device, so the size below stays 3.
    EXPECT_NEAR(list[0].lastSeenAt->timeIntervalSince(start), 90.5, 1e-6);
    EXPECT_EQ(list.size(), 3u);

    // Pairing again starts the device over.
    const Date firstPairing = list[0].pairedAt;
    // The clock has to move here, or the new pairing time would not be later than those already
    // stored. The device then goes to the end of the list, with its last-seen time cleared.
    clock.advance(250ms);
    catalog.addDevice("phone-2", "Renamed", {9, 9, 9}, clock);
    list = catalog.devices();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list.back().id, "phone-2");
    EXPECT_EQ(list.back().name, "Renamed");
    EXPECT_EQ(list.back().key, (std::vector<uint8_t>{9, 9, 9}));
    EXPECT_GT(list.back().pairedAt, firstPairing);
    EXPECT_FALSE(list.back().lastSeenAt);

    EXPECT_EQ(catalog.deviceKey("phone-2"), (std::vector<uint8_t>{9, 9, 9}));
    EXPECT_FALSE(catalog.deviceKey("never-paired"));
    catalog.removeDevice("phone-2");
    // Removing an unknown id does nothing and does not throw.
    catalog.removeDevice("never-paired");
    EXPECT_FALSE(catalog.deviceKey("phone-2"));
    EXPECT_EQ(catalog.devices().size(), 2u);
}

// A lookup that cannot read its table says so: "no such device" and "no such
// setting" are answers, a broken or refused read is not one of them.
TEST(CatalogDevices, AFailedLookupThrowsInsteadOfReadingAsAbsent) {
    const ScriptedWallClock clock;
    struct Case {
        const char* what;
        const char* damage;
        std::function<void(Catalog&)> read;
    };
    const std::vector<Case> cases{
        {"device key, table gone", "DROP TABLE device", [](Catalog& c) { (void)c.deviceKey("phone"); }},
        {"setting, table gone", "DROP TABLE meta", [](Catalog& c) { (void)c.meta("lastBackup"); }},
        {"item count, table gone", "ALTER TABLE asset RENAME TO assetMoved", [](Catalog& c) { (void)c.count(); }},
    };
    for (const auto& c : cases) {
        Catalog catalog;
        // Both values are stored before the damage, so reading them as absent would be a wrong
        // answer and not merely an empty one.
        catalog.addDevice("phone", "Phone", {1, 2}, clock);
        catalog.setMeta("lastBackup", "2024-01-01");
        catalog.db().write([&](SQLiteDatabase& db) { db.execute(c.damage); });
        EXPECT_THROW(c.read(catalog), SQLiteError) << c.what;
    }

    // Called from inside a step of the same catalog: refused, not absent.
    Catalog catalog;
    catalog.addDevice("phone", "Phone", {1, 2}, clock);
    catalog.setMeta("lastBackup", "2024-01-01");
    catalog.db().read([&](SQLiteDatabase&) {
        EXPECT_THROW((void)catalog.deviceKey("phone"), CatalogReentrancyError);
        EXPECT_THROW((void)catalog.meta("lastBackup"), CatalogReentrancyError);
        EXPECT_THROW((void)catalog.count(), CatalogReentrancyError);
    });
    // The refused calls throw inside the outer read, which still finishes normally. Afterwards the
    // same lookups work and the values are unchanged.
    EXPECT_EQ(catalog.deviceKey("phone"), (std::vector<uint8_t>{1, 2}));
    EXPECT_EQ(catalog.meta("lastBackup"), "2024-01-01");
}

TEST(CatalogDevices, DevicesDifferingInLastSeenAreDistinct) {
    Catalog::Device a{"id", "name", {1}, Date(10), std::nullopt};
    Catalog::Device b = a;
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<Catalog::Device>{}(a), std::hash<Catalog::Device>{}(b));
    b.lastSeenAt = Date(11);
    EXPECT_NE(a, b);
    // Both stay in the set because they compare unequal. That would hold even if their hashes
    // collided.
    std::unordered_set<Catalog::Device> set{a, b};
    EXPECT_EQ(set.size(), 2u);
}

TEST(CatalogMeta, AbsentValueKeepsTheRowButReadsAbsent) {
    Catalog catalog;
    EXPECT_FALSE(catalog.meta("lastBackup"));
    catalog.setMeta("lastBackup", "2024-01-01");
    EXPECT_EQ(catalog.meta("lastBackup"), "2024-01-01");
    catalog.setMeta("lastBackup", std::nullopt);
    EXPECT_FALSE(catalog.meta("lastBackup"));
    // meta() gives the same answer for a missing row and for a NULL value, so only a direct query
    // can show that the row is still there.
    const auto rows = catalog.db().read([](SQLiteDatabase& db) {
        auto s = db.prepare("SELECT COUNT(*) FROM meta WHERE key='lastBackup' AND value IS NULL");
        s.step();
        return s.int64(0);
    });
    EXPECT_EQ(rows, 1);
}

} // namespace
} // namespace pelorin

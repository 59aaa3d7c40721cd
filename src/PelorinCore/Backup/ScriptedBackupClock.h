#pragma once
// A backup clock for tests, over a scripted wall clock and a scripted boot
// clock that move together: time stands still until a sleep or `advance`
// moves both, and a sleep returns at once after moving time forward by its
// length. A hook runs after every sleep so a test can change the world
// between polls (free space rising, a stop being requested).
//
// A handle to shared state: copies, and the BackupClock from `clock()`, all
// see the same time; a BackupClock from `clock()` must not outlive the last
// handle. Thread-safe; the hook runs outside the internal locks.

#include "PelorinCore/Backup/BackupClock.h"
#include "PelorinCore/Foundation/Date.h"

#include <functional>
#include <memory>
#include <vector>

namespace pelorin {

class ScriptedBackupClock {
public:
    explicit ScriptedBackupClock(Date start = Date(1'700'000'000));

    Date now() const;
    void advance(double seconds);
    /// The lengths of every sleep so far, in order.
    std::vector<double> sleeps() const;
    /// Called with the new time after each completed sleep.
    void onSleep(std::function<void(Date)> hook);

    /// The clock to hand to code under test.
    BackupClock clock() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace pelorin

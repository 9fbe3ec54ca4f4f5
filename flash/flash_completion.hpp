// What happens when a flash job ends: the result becomes a record of the burn history and counts
// towards the bench's figures.
#pragma once

#include <cstdint>
#include <string>

struct FlashJobSummary;

// The flasher's completion callback (a completion thread, never the UI thread). Empty values
// are completed from the last flash started, an empty message from the outcome; then one record
// is added (and "config.json" rewritten) and the outcome reported on the status line.
// Exceptions from writing the record reach the caller.
void onFlashComplete(const std::string& port, const std::string& mac, const std::string& chipType,
                     bool success, const std::string& message);

// The whole-summary form the application installs: counts the job, appends its row to the burn
// log (on disk, or waiting while the log is held), then onFlashComplete. While several jobs may
// run at once, a failure also turns the status line red and sounds the alert.
void onJobComplete(const FlashJobSummary& summary);

// Jobs ended since the program started, and the rate of good boards.
struct JobCounts {
    int succeeded = 0;
    int failed = 0;
    double boardsPerHour = 0;  // good boards over the last 10 minutes, scaled to an hour
};
// Any thread; `nowNs` on the steady clock.
void countJobEnd(bool success, std::int64_t nowNs);
JobCounts jobCounts(std::int64_t nowNs);
void resetJobCountsForTesting();

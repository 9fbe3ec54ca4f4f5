// Automatic flashing of a newly plugged-in board: wait for its facts, check its MAC and the
// re-burn limit, build its configuration image and start a flash job.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "state/app_state.hpp"

struct AutoFlashTimings {
    std::chrono::milliseconds collectWait{3000};      // = 3 s: the query started with the workflow
    std::chrono::milliseconds secondLookWait{2000};   // = 2 s: one more wait while it still runs
    std::chrono::nanoseconds reburnInterval{60'000'000'000};  // = 60 s: a board written more
                                                               // recently is skipped
};

struct AutoFlashHooks {
    std::function<std::int64_t()> now = steadyNowNs;  // steady-clock ns
    // Waits; false ends the workflow quietly (shutdown). Default: a plain sleep.
    std::function<bool(std::chrono::milliseconds)> sleep;
};

// Steady-clock time (ns) of the last preparation of each board, by MAC text as collected.
// In memory only, never pruned. Written by this workflow and by manual flashing.
inline std::map<std::string, std::int64_t> recentBurnTimes;
inline std::mutex recentBurnTimesMutex;

// Held from the check that no job runs until the job has been started, by this workflow and by
// manual flashing alike: the configuration image is one file, and a second preparation must
// not rewrite it while the flasher of a job just started reads it.
inline std::mutex flashPreparationMutex;

// Records `nowNs` as the time `mac` was prepared (after its image was generated).
void noteBoardPrepared(const std::string& mac, std::int64_t nowNs);

enum class ReburnCheck {
    Recent,   // prepared less than the interval ago: skip
    Expired,  // prepared at least the interval ago: the entry was set to now
    New,      // never prepared: no entry is made yet
};
// Looks up (and for Expired refreshes) the entry of `mac` under recentBurnTimesMutex.
ReburnCheck checkReburn(const std::string& mac, std::int64_t nowNs, std::chrono::nanoseconds interval);

struct ChipChoice {
    std::string chipArg;  // the flasher's --chip value
    std::string message;  // the status line that reports the choice
};
// The flasher's chip name from the collected chip type (case-sensitive substring tests).
ChipChoice chooseChipArg(const std::string& chipType);

// The workflow for one new port, on a thread of its own; reports every decision on the status
// line and returns once the job is started, skipped, or (several jobs at once, all slots taken)
// the board waits in line. Nothing is started while an update is required. Never throws.
void runAutoFlash(const std::string& port, const AutoFlashTimings& timings = AutoFlashTimings{},
                  const AutoFlashHooks& hooks = AutoFlashHooks{});

// The configuration image of a job on `port`: "tmpdata/tmpdata.bin" while one job runs at a time,
// else one file per port ("tmpdata/tmpdata-COM3.bin"), so two jobs never write one file.
std::string configImagePathFor(const std::string& port, int parallelLimit);

// The flasher's slot-freed callback: the first board in line (if any) runs the workflow again on a
// device thread, without the first wait. Any thread; never waits.
void startNextWaitingBoard(const AutoFlashTimings& timings = AutoFlashTimings{},
                           const AutoFlashHooks& hooks = AutoFlashHooks{});

// The boards waiting for a slot, first in line first.
std::vector<std::string> waitingBoards();
void clearWaitingBoards();  // tests and shutdown

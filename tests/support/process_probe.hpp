// Whether a process still exists, for tests that check a child was ended and reaped.
// Defined in process_probe_posix.cpp and process_probe_win32.cpp.
#pragma once

#include <chrono>

namespace testing_support {

enum class ProcessPresence {
    Gone,     // no such process (ended and reaped)
    Zombie,   // POSIX: ended, but its parent has not reaped it yet
    Running,  // still runs
};

ProcessPresence processPresence(long long pid);

// Polls processPresence until the process no longer runs or `limit` has passed; returns the last
// answer.
ProcessPresence waitUntilNotRunning(long long pid, std::chrono::milliseconds limit);

}  // namespace testing_support

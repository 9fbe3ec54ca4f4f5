// Win32 side of the process probe: a process object's signalled state.
#include "tests/support/process_probe.hpp"

#include <algorithm>

#include <windows.h>

namespace testing_support {

namespace {

// Opening with SYNCHRONIZE fails when no process has that id, which counts as Gone. Otherwise the
// handle is signalled once the process has ended, so only a wait that times out means Running, and
// this side never reports Zombie.
ProcessPresence waitOn(long long pid, DWORD ms) {
    const HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr)
        return ProcessPresence::Gone;
    const DWORD result = WaitForSingleObject(process, ms);
    CloseHandle(process);
    return result == WAIT_TIMEOUT ? ProcessPresence::Running : ProcessPresence::Gone;
}

}  // namespace

ProcessPresence processPresence(long long pid) {
    return waitOn(pid, 0);
}

ProcessPresence waitUntilNotRunning(long long pid, std::chrono::milliseconds limit) {
    // Clamping to 0 through INFINITE - 1 keeps a negative limit from wrapping around and keeps a
    // huge one from turning into an endless wait.
    const auto ms = std::clamp<std::chrono::milliseconds::rep>(limit.count(), 0, INFINITE - 1);
    return waitOn(pid, static_cast<DWORD>(ms));
}

}  // namespace testing_support

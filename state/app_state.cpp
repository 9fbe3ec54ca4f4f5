// Process-wide state and the status line.
#include "state/app_state.hpp"

#include <chrono>
#include <cstring>

#ifndef KORVEL_SERVICE_URL
// A build-time default. A definition of the same macro given to the compiler replaces it.
#define KORVEL_SERVICE_URL "http://127.0.0.1:8080"
#endif

namespace {

// Both are function pointers held in atomics, so any thread can install or read them without
// statusMutex. Null means nothing is installed.
std::atomic<RecollectHook> recollectHook{nullptr};
std::atomic<StatusListener> statusListener{nullptr};

// Status time starts at process start so the first text is shown for 5 s.
const bool statusTimeInitialised = [] {
    AppState::statusTime = steadyNowNs();
    return true;
}();

}  // namespace

const std::string& AppState::serviceBaseUrl() {
    static const std::string url = [] {
        std::string u = KORVEL_SERVICE_URL;
        while (!u.empty() && u.back() == '/')
            u.pop_back();
        return u;
    }();
    return url;
}

std::int64_t steadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool isStatusVisible(std::int64_t lastSetNs, std::int64_t nowNs) {
    // The comparison is strict. A line set at 0 ns is still visible at 4 999 999 999 ns and hidden
    // at exactly 5 000 000 000 ns.
    return nowNs - lastSetNs < kStatusVisibleNs;
}

StatusSnapshot readStatus(std::int64_t nowNs) {
    std::lock_guard<std::mutex> lock(AppState::statusMutex);
    // Text, visibility and the alert flag are read under one lock, so a reader never pairs a new
    // text with an old flag.
    return {AppState::statusText, isStatusVisible(AppState::statusTime, nowNs), AppState::statusAlert};
}

void setRecollectHook(RecollectHook hook) {
    recollectHook.store(hook);
}

void setStatusListener(StatusListener listener) {
    statusListener.store(listener);
}

namespace {

void showStatus(const std::string& message, bool alert) {
    const std::int64_t now = steadyNowNs();
    std::lock_guard<std::mutex> lock(AppState::statusMutex);
    AppState::statusText = message;
    AppState::statusTime = now;
    AppState::statusAlert = alert;
    // The listener runs while statusMutex is held, so it sees messages in the same order the
    // status line took them.
    if (const StatusListener listener = statusListener.load())
        listener(message);
}

}  // namespace

void setStatusAlert(const std::string& message) {
    showStatus(message, true);
}

void setStatus(const std::string& message) {
    // sizeof counts the array's terminating zero, hence the - 1.
    constexpr std::size_t prefixLength = sizeof(kCollectControlPrefix) - 1;
    if (message.size() >= prefixLength &&
        message.compare(0, prefixLength, kCollectControlPrefix) == 0) {
        const std::string port = message.substr(prefixLength);
        const RecollectHook hook = recollectHook.load();
        // A control message with an empty port, while no collector exists, or with no hook
        // installed is dropped without any trace.
        if (!port.empty() && AppState::infoCollector.load() != nullptr && hook != nullptr)
            hook(port);
        return;  // a control message never reaches the status line
    }
    showStatus(message, false);
}

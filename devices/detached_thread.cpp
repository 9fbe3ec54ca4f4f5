// Counted detached threads with pauses that shutdown can cut short.
#include "devices/detached_thread.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

// A leaf lock: nothing else is taken while it is held.
std::mutex groupMutex;
std::condition_variable groupChanged;
int runningThreads = 0;
bool stopping = false;
std::atomic<bool> failStarts{false};

void threadEnded() {
    std::lock_guard<std::mutex> lock(groupMutex);
    --runningThreads;
    groupChanged.notify_all();  // under the lock: the waiter may return right after
}

}  // namespace

bool startDetachedThread(std::function<void()> body) {
    {
        std::lock_guard<std::mutex> lock(groupMutex);
        if (stopping)
            return false;
        ++runningThreads;
    }
    try {
        if (failStarts.load())
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        std::thread([body = std::move(body)] {
            try {
                body();
            } catch (...) {
                // Bodies report their own failures; nothing may leave a thread's entry.
            }
            threadEnded();
        }).detach();
    } catch (...) {
        threadEnded();
        throw;
    }
    return true;
}

bool pauseUnlessStopping(std::chrono::nanoseconds pause) {
    std::unique_lock<std::mutex> lock(groupMutex);
    return !groupChanged.wait_for(lock, pause, [] { return stopping; });
}

void stopDetachedThreads() {
    std::unique_lock<std::mutex> lock(groupMutex);
    stopping = true;
    groupChanged.notify_all();
    groupChanged.wait(lock, [] { return runningThreads == 0; });
}

void allowDetachedThreads() {
    std::lock_guard<std::mutex> lock(groupMutex);
    stopping = false;
}

void setThreadStartFailureForTesting(bool fail) {
    failStarts.store(fail);
}

// Counted detached threads with pauses that shutdown can cut short.
#include "platform/thread_group.hpp"

#include <system_error>
#include <thread>
#include <utility>

bool ThreadGroup::start(std::function<void()> body) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (stopped)
            return false;
        if (failStarts)
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        ++runningThreads;
    }
    try {
        std::thread([this, body = std::move(body)] {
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

void ThreadGroup::threadEnded() {
    std::lock_guard<std::mutex> lock(mutex);
    --runningThreads;
    changed.notify_all();  // under the lock: the group may be gone right after stop() returns
}

bool ThreadGroup::pause(std::chrono::nanoseconds pause) {
    std::unique_lock<std::mutex> lock(mutex);
    return !changed.wait_for(lock, pause, [this] { return stopped; });
}

void ThreadGroup::stop() {
    std::unique_lock<std::mutex> lock(mutex);
    stopped = true;
    changed.notify_all();
    changed.wait(lock, [this] { return runningThreads == 0; });
}

void ThreadGroup::allow() {
    std::lock_guard<std::mutex> lock(mutex);
    stopped = false;
}

bool ThreadGroup::stopping() const {
    std::lock_guard<std::mutex> lock(mutex);
    return stopped;
}

void ThreadGroup::failStartsForTesting(bool fail) {
    std::lock_guard<std::mutex> lock(mutex);
    failStarts = fail;
}

// Counted detached threads with pauses that shutdown can cut short.
#include "devices/detached_thread.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

// Never destroyed: a detached thread may still signal while the process runs its static
// destructors (tests exit without a shutdown).
struct Group {
    std::mutex mutex;  // a leaf lock: nothing else is taken while it is held
    std::condition_variable changed;
    int runningThreads = 0;
    bool stopping = false;
};

Group& group() {
    static Group* const instance = new Group;
    return *instance;
}

std::atomic<bool> failStarts{false};

void threadEnded() {
    Group& g = group();
    std::lock_guard<std::mutex> lock(g.mutex);
    --g.runningThreads;
    g.changed.notify_all();  // under the lock: the waiter may return right after
}

}  // namespace

bool startDetachedThread(std::function<void()> body) {
    {
        Group& g = group();
        std::lock_guard<std::mutex> lock(g.mutex);
        if (g.stopping)
            return false;
        ++g.runningThreads;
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
    Group& g = group();
    std::unique_lock<std::mutex> lock(g.mutex);
    return !g.changed.wait_for(lock, pause, [&g] { return g.stopping; });
}

void stopDetachedThreads() {
    Group& g = group();
    std::unique_lock<std::mutex> lock(g.mutex);
    g.stopping = true;
    g.changed.notify_all();
    g.changed.wait(lock, [&g] { return g.runningThreads == 0; });
}

void allowDetachedThreads() {
    Group& g = group();
    std::lock_guard<std::mutex> lock(g.mutex);
    g.stopping = false;
}

void setThreadStartFailureForTesting(bool fail) {
    failStarts.store(fail);
}

// A group of detached threads that shutdown can wait for. Each thread is counted while it runs;
// pauses taken through the group end early once the group stops, so waiting for the count is
// short. Used for the device threads (queries, workflows, re-collections) and the flash jobs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

class ThreadGroup {
public:
    ThreadGroup() = default;
    ThreadGroup(const ThreadGroup&) = delete;
    ThreadGroup& operator=(const ThreadGroup&) = delete;

    // Starts `body` on a detached, counted thread and returns at once. Returns false without
    // starting anything once stop() was called. Throws std::system_error when the system can't
    // create a thread. Whatever `body` lets escape is dropped. Any thread.
    bool start(std::function<void()> body);

    // Sleeps for `pause`; returns false, early, once the group stops. Any thread.
    bool pause(std::chrono::nanoseconds pause);

    // Refuses new threads, wakes every pause and waits until every counted thread has ended.
    // Never from one of the group's own threads.
    void stop();

    // Accepts threads again after stop() (tests run many shutdowns in one process).
    void allow();

    bool stopping() const;

    // Tests: makes start() throw std::system_error as if the system had no thread left.
    void failStartsForTesting(bool fail);

private:
    void threadEnded();

    // A leaf lock: nothing else is taken while it is held. The group must outlive its threads;
    // stop() guarantees that for an owner that calls it before destruction.
    mutable std::mutex mutex;
    std::condition_variable changed;
    int runningThreads = 0;
    bool stopped = false;
    bool failStarts = false;
};

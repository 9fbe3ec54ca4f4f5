// The device subsystem's threads: one process-wide group.
#include "devices/detached_thread.hpp"

#include "platform/thread_group.hpp"

namespace {

// Never destroyed: a detached thread may still signal while the process runs its static
// destructors (tests exit without a shutdown).
ThreadGroup& group() {
    static ThreadGroup* const instance = new ThreadGroup;
    return *instance;
}

}  // namespace

bool startDetachedThread(std::function<void()> body) {
    return group().start(std::move(body));
}

bool pauseUnlessStopping(std::chrono::nanoseconds pause) {
    return group().pause(pause);
}

void stopDetachedThreads() {
    group().stop();
}

void allowDetachedThreads() {
    group().allow();
}

void setThreadStartFailureForTesting(bool fail) {
    group().failStartsForTesting(fail);
}

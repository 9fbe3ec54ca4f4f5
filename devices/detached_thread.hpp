// Detached helper threads of the device subsystem (queries, workflows, re-collections), counted
// so that shutdown can wake their pauses and wait until none is left.
#pragma once

#include <chrono>
#include <functional>

// Starts `body` on a detached, counted thread and returns at once. Returns false without
// starting anything once shutdown has begun (stopDetachedThreads). Throws std::system_error when
// the system cannot create a thread. `body` must not throw; anything it lets escape is dropped.
bool startDetachedThread(std::function<void()> body);

// Sleeps for `pause` on a counted thread. Returns false, early, when shutdown begins.
bool pauseUnlessStopping(std::chrono::nanoseconds pause);

// Shutdown: refuses new threads, wakes every pause and waits until every counted thread has
// ended. Main thread, after the component pointers were cleared.
void stopDetachedThreads();

// Allows threads again after stopDetachedThreads (tests run many shutdowns in one process).
void allowDetachedThreads();

// Tests: makes startDetachedThread throw std::system_error (resource unavailable) as if the
// system had no thread left, until called again with false.
void setThreadStartFailureForTesting(bool fail);

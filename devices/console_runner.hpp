// Runs a command line as a child process and returns everything it printed.
#pragma once

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/child_process.hpp"

// How long to wait for the child after its output has ended; it is then killed and reaped.
inline constexpr std::chrono::milliseconds kConsoleExitWait{10000};

// Ends console commands from another thread, e.g. the board queries when the window closes
// (a query only reads, so cutting it short harms nothing). Any number of commands may share one.
// Threads: cancel and isCancelled from any thread; attach and detach by runConsoleCommand.
class ConsoleCancel {
public:
    // Kills the children of the commands running now; commands that start later end at once.
    // Returns without waiting for them. Harmless when repeated.
    void cancel();
    bool isCancelled() const;

    // runConsoleCommand's side: a child is attached from its start until before it is destroyed,
    // so cancel() never reaches a child that is gone. attach kills it at once when cancelled.
    void attach(ChildProcess& child);
    void detach(ChildProcess& child);

private:
    mutable std::mutex lock;  // guards children and cancelled; held while killing
    std::vector<ChildProcess*> children;
    bool cancelled = false;
};

// Thrown by runConsoleCommand when its ConsoleCancel was cancelled; the output is dropped.
class ConsoleCancelled : public std::runtime_error {
public:
    ConsoleCancelled() : std::runtime_error("Cancelled") {}
};

// Starts `command` (UTF-8 tokens, [0] the program) without a console window, with standard
// input null and standard output and standard error merged into one pipe, reads the output in
// chunks of at most 4095 bytes until the pipe ends, waits up to `exitWait` for the child and
// returns the bytes in the order the child wrote them. A child still running after `exitWait`
// is killed and reaped, so none is left behind. The exit code is not read.
// Throws std::runtime_error "Failed to create pipe" or "Failed to create process", and
// ConsoleCancelled when `cancel` (optional) is cancelled before the command ends (the child is
// killed and reaped first). Any thread; calls share nothing but `cancel`.
std::string runConsoleCommand(const CommandLine& command, const ChildEnvironment& environment = {},
                              std::chrono::milliseconds exitWait = kConsoleExitWait,
                              ConsoleCancel* cancel = nullptr);

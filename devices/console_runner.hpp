// Runs a command line as a child process and returns everything it printed.
#pragma once

#include <chrono>
#include <string>

#include "platform/child_process.hpp"

// How long to wait for the child after its output has ended; it is not killed afterwards.
inline constexpr std::chrono::milliseconds kConsoleExitWait{10000};

// Starts `command` (UTF-8 tokens, [0] the program) without a console window, with standard
// input null and standard output and standard error merged into one pipe, reads the output in
// chunks of at most 4095 bytes until the pipe ends, waits up to `exitWait` for the child and
// returns the bytes in the order the child wrote them. The exit code is not read.
// Throws std::runtime_error "Failed to create pipe" or "Failed to create process".
// Any thread; calls share nothing.
std::string runConsoleCommand(const CommandLine& command, const ChildEnvironment& environment = {},
                              std::chrono::milliseconds exitWait = kConsoleExitWait);

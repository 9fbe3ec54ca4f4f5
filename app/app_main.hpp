// The program: start-up, frame loop and shutdown. Called by the platform's entry point.
#pragma once

#include <functional>
#include <string>
#include <vector>

struct RunOptions {
    // Source of the port list for the hot-plug detector; empty = the system's ports. Only the
    // end-to-end test entry point sets it.
    std::function<std::vector<std::string>()> listPorts;
};

// Returns 0 after a normal shutdown, -1 when the window system or the window fails.
int runKorvel(const RunOptions& options = RunOptions{});

// Ends the process with `code` once runKorvel has returned, without running static destructors:
// a firmware download may still be running on its detached thread and must not meet destroyed
// globals. Everything that has to last (config.json) is written by then.
[[noreturn]] void endProcess(int code);

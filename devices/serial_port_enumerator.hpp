// Which serial ports the system offers right now.
#pragma once

#include <atomic>
#include <string>
#include <vector>

// Names of the serial ports present now: COM followed by a number on Windows, in the order the
// system reports them; USB serial device paths (/dev/ttyUSB*, /dev/ttyACM*) on Linux, sorted.
// Never throws for an absent port or a failing system call; an empty list means no boards.
// `cancel` cuts a slow probe short. Any thread; keeps no state.
std::vector<std::string> listPorts(const std::atomic<bool>& cancel);

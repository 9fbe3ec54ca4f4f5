// Names that differ between the platforms: the flasher's file and the form of a port name.
#pragma once

#include <string>

// "esptool.exe" on Windows, "esptool" on Linux (an executable or a link to one in "tools").
const char* esptoolFileName();

// A port name may go on a command line only in the platform's form: "COM" followed by a
// decimal number (1..255) on Windows, a device path "/dev/" + [A-Za-z0-9_]+ on Linux.
bool isValidPortName(const std::string& port);

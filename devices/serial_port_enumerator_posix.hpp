// POSIX half of the port enumeration, exposed for tests with the system folders as parameters.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

inline const std::filesystem::path kSysClassTty = "/sys/class/tty";
inline const std::filesystem::path kDevRoot = "/dev";

// USB serial ports (ttyUSB*, ttyACM*) that `sysClassTty` lists and that exist in `devRoot`, as
// paths below `devRoot`, sorted by name. Never throws; a missing folder gives an empty list.
std::vector<std::string> listSysfsPorts(const std::filesystem::path& sysClassTty,
                                        const std::filesystem::path& devRoot);

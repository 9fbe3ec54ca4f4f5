// Reading the facts of a board (chip type, MAC, flash size) out of the flasher's "flash_id"
// output. Matched by hand in one pass per fact: the text may be of any length.
#pragma once

#include <cstddef>
#include <string>

inline constexpr const char kUnknownFactText[] = "未知";  // not (yet) known
inline constexpr const char kErrorFactText[] = "错误";    // the query itself failed

// Longest fact taken from the output; a longer value is not a fact the flasher prints and
// counts as not found.
inline constexpr std::size_t kMaxFactLength = 64;

struct EspDeviceInfo {
    std::string chipType = kUnknownFactText;   // as printed, e.g. ESP32-C3
    std::string mac = kUnknownFactText;        // hex pairs and colons, case as printed
    std::string flashSize = kUnknownFactText;  // as printed, e.g. 4MB
    bool isCollecting = false;                 // a query for the port is running
    bool isValid = false;                      // the last query gave a chip type and a MAC
};

// Cuts chip type, MAC and flash size out of the flasher's "flash_id" output (v3 to v5); the
// first place in the text that has a fact gives it:
//   chip type   "Chip is X" (or v5's "Chip type:   X"): X up to the next white space
//   MAC         "MAC: 58:cf:..." (or v5's "MAC:   58:cf:..."): the run of hex digits and colons
//   flash size  "Detected flash size: 4MB": from the first digit to the end of the line
// Facts not found, of nothing but blanks, or longer than kMaxFactLength stay "未知". Pure;
// time and stack use do not grow with the length of a line beyond one pass over it.
EspDeviceInfo parseFlashIdOutput(const std::string& output);

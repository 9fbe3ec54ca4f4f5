// Reading the flasher's output: its byte stream split into lines, terminal colour codes removed,
// and each line mapped to a stage and a nominal percentage.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

// Stage codes shown by the progress view; 1..7 come from output lines, 8..10 from the jobs.
enum class BurnStage : int {
    Preparing = 0,
    Connecting = 1,
    ChipDetected = 2,
    Erasing = 3,
    Compressing = 4,
    Writing = 5,
    Verifying = 6,
    Resetting = 7,
    Done = 8,
    Failed = 9,
    SecondStage = 10,
};

// Removes ANSI CSI sequences (ESC '[' parameters, intermediates, final byte) from a line.
std::string stripAnsiCsi(const std::string& line);

// Splits the flasher's output into lines as it arrives: a break is one CR or LF plus at most one
// directly following CR or LF, so "\r\n" is one break and a lone "\r" ends a line too. Empty
// lines are dropped. A zero byte ends the text of the chunk it is in. Each byte is looked at
// once however the output is cut into chunks, so a line of any length costs linear time.
class OutputLineSplitter {
public:
    void append(const char* data, std::size_t size);
    bool nextLine(std::string& line);  // false when no complete line is buffered
    std::string takeRest();            // the unterminated tail (the last line), emptied

private:
    std::string pending;     // bytes received; those before `start` are already handed out
    std::size_t start = 0;   // first byte of the line being read
    std::size_t scanned = 0; // bytes from `start` on known to hold no line break
};

// What one output line says about a write: the stage it starts and the share of a single run
// done by then (0..100). Nothing for a line that marks no step.
struct OutputLineRule {
    BurnStage stage;
    int nominal;
};
// A "Writing at" percentage above 100, however many digits it has, counts as 100. Never throws
// for any line; time and stack use grow only linearly with its length.
std::optional<OutputLineRule> matchOutputLine(const std::string& line);

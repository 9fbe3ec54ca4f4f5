// Shared half of the child process: rendering a command as text.
#include "platform/child_process.hpp"

namespace {

// A token as the C runtime's parser (and CommandLineToArgvW) gives it back: in double quotes,
// with each run of backslashes doubled where a double quote follows it (the closing one
// included), and each double quote inside escaped. Backslashes elsewhere stay single, so an
// ordinary path reads as it is.
void appendQuoted(std::string& line, const std::string& text) {
    line += '"';
    std::size_t backslashes = 0;
    for (const char c : text) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            line.append(backslashes * 2 + 1, '\\');
            line += '"';
        } else {
            line.append(backslashes, '\\');
            line += c;
        }
        backslashes = 0;
    }
    line.append(backslashes * 2, '\\');
    line += '"';
}

bool needsQuotes(const std::string& text) {
    return text.empty() || text.find_first_of(" \t\"") != std::string::npos;
}

}  // namespace

std::string renderCommandLine(const CommandLine& command) {
    std::string text;
    for (const CommandArg& arg : command) {
        if (!text.empty())
            text += ' ';
        if (arg.quoted || needsQuotes(arg.text))
            appendQuoted(text, arg.text);
        else
            text += arg.text;
    }
    return text;
}

bool isSafeCommandToken(const std::string& text) {
    for (const char c : text) {
        if (c == '"' || c == '\0' || c == '\r' || c == '\n')
            return false;
    }
    return true;
}

// Reading without a limit is reading with an endless silence allowed.
std::size_t ChildProcess::read(char* buffer, std::size_t size) {
    std::size_t count = 0;
    readFor(buffer, size, std::chrono::milliseconds(-1), count);
    return count;
}

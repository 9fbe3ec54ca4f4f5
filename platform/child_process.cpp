// Shared half of the child process: rendering a command as text.
#include "platform/child_process.hpp"

std::string renderCommandLine(const CommandLine& command) {
    std::string text;
    for (const CommandArg& arg : command) {
        if (!text.empty())
            text += ' ';
        if (arg.quoted)
            text += '"' + arg.text + '"';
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

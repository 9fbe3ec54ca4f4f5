// Shared half of the child process: ownership moves and rendering a command as text.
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

ChildProcess::~ChildProcess() {
    release();
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : output(other.output), process(other.process), thread(other.thread), exited(other.exited),
      exitCode(other.exitCode) {
    other.output = -1;
    other.process = -1;
    other.thread = -1;
    other.exited = false;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        release();
        output = other.output;
        process = other.process;
        thread = other.thread;
        exited = other.exited;
        exitCode = other.exitCode;
        other.output = -1;
        other.process = -1;
        other.thread = -1;
        other.exited = false;
    }
    return *this;
}

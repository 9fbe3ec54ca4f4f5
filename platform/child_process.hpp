// A child process whose standard output and standard error share one pipe.
// Defined in child_process_win32.cpp (CreateProcessA, CREATE_NO_WINDOW) and
// child_process_posix.cpp (pipe2 + posix_spawn with an argument vector, never a shell).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// One token of a command. `quoted` tokens are wrapped in double quotes when the command is
// rendered as text (the Windows command line and the status line); POSIX passes the text as is.
struct CommandArg {
    std::string text;
    bool quoted = false;
};
using CommandLine = std::vector<CommandArg>;  // [0] is the program path

// Tokens joined by single blanks, quoted ones in double quotes. No escaping: callers only
// pass tokens without double quotes (see isSafeCommandToken).
std::string renderCommandLine(const CommandLine& command);

// False for text that could change how a rendered command line splits: a double quote,
// a NUL, CR or LF.
bool isSafeCommandToken(const std::string& text);

struct ChildEnvironment {
    std::vector<std::pair<std::string, std::string>> set;  // added, or replacing an existing one
    std::vector<std::string> unset;                         // removed when present
};

enum class ChildStartError {
    None,
    Pipe,     // the pipe could not be created
    Process,  // the program could not be started (missing, not executable, ...)
};

class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();  // closes what is still open; neither waits for nor kills the child
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;

    // Starts the command with the caller's environment changed by `environment`, standard
    // input null, standard output and standard error into one pipe, no console window.
    // `systemMessage` (optional) receives the system's text on failure. Safe to call from
    // several threads at once: no pipe end leaks into another child.
    ChildStartError start(const CommandLine& command, const ChildEnvironment& environment = {},
                          std::string* systemMessage = nullptr);

    // Reads at most `size` bytes of output. Returns 0 at end of output or on a read error.
    std::size_t read(char* buffer, std::size_t size);

    // Closes the parent's read end (the child then sees a broken pipe if it writes on).
    void closeOutput();

    // Waits at most `timeout` for the child; true when it has exited (or none was started).
    bool waitFor(std::chrono::milliseconds timeout);

    // Waits without a limit and returns the exit code (POSIX: 128 + signal for a killed child;
    // 255 when the system lost the child's status, never 0).
    std::uint32_t wait();

    bool running() const;  // started and not yet waited for

private:
    void release();
    std::intptr_t output = -1;   // HANDLE on Win32, fd on POSIX; -1 = closed
    std::intptr_t process = -1;  // HANDLE on Win32, pid on POSIX
    std::intptr_t thread = -1;   // HANDLE on Win32, unused on POSIX
    bool exited = false;
    std::uint32_t exitCode = 0;
};

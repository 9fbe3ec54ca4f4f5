// A child process whose standard output and standard error share one pipe.
// Defined in child_process_win32.cpp (CreateProcessW, CREATE_NO_WINDOW, a job object) and
// child_process_posix.cpp (pipe2 + posix_spawn with an argument vector, never a shell).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// One token of a command. `quoted` tokens are wrapped in double quotes when the command is
// rendered as text (the Windows command line and the status line); POSIX passes the text as is.
struct CommandArg {
    std::string text;
    bool quoted = false;
};
using CommandLine = std::vector<CommandArg>;  // [0] is the program path

// Tokens joined by single blanks; quoted ones, and any that would split otherwise (empty, or
// holding a blank, a tab or a double quote), in double quotes by the C runtime's rules:
// backslashes before a double quote or before the closing quote are doubled, a double quote
// inside becomes \". An ordinary path reads as it is. The Windows command line and the status
// line are this text.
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

// What a read that may give up after a silence found.
enum class ReadOutcome {
    Data,    // `count` bytes (at least one) arrived
    End,     // the output has ended (every writer closed it, a read error, or kill() was called)
    Silent,  // no byte arrived within the silence allowed; the child may still print later
};

// Exit code of a child ended by kill() (on POSIX 128 + SIGKILL; Windows uses the same number).
inline constexpr std::uint32_t kKilledExitCode = 137;

// Threads: one thread at a time owns the object and calls start, read, readFor, closeOutput,
// waitFor, wait, running, moves and the destructor. kill() may be called from any other thread
// at any moment between start() and the destructor, also while the owner is blocked in read,
// readFor, waitFor or wait; the process and the pipe stay open until the owner releases them.
class ChildProcess {
public:
    ChildProcess();
    ~ChildProcess();  // closes what is still open; neither waits for nor kills the child
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;

    // Starts the command with the caller's environment changed by `environment`, standard
    // input null, standard output and standard error into one pipe, no console window.
    // The child and whatever it starts form one group that kill() ends (a POSIX process group,
    // a Win32 job object). `systemMessage` (optional) receives the system's text on failure.
    // Safe to call from several threads at once: no pipe end leaks into another child.
    ChildStartError start(const CommandLine& command, const ChildEnvironment& environment = {},
                          std::string* systemMessage = nullptr);

    // Reads at most `size` bytes of output, blocking until some arrive. Returns 0 at end of
    // output, on a read error and once kill() was called.
    std::size_t read(char* buffer, std::size_t size);

    // Like read, but gives up when no byte arrives within `silence` (Silent, `count` 0).
    // A silent read loses nothing: bytes that come later are there for the next read.
    ReadOutcome readFor(char* buffer, std::size_t size, std::chrono::milliseconds silence, std::size_t& count);

    // Ends the child and everything it started, at once (SIGKILL to the process group;
    // TerminateJobObject, or TerminateProcess where the job could not be set up), and makes
    // every read return 0 / End from then on, even while a grandchild still holds the pipe.
    // A child that has already exited keeps its exit code. Does nothing before start().
    // Any thread (see above); never blocks for long.
    void kill();

    // Closes the parent's read end (the child then sees a broken pipe if it writes on).
    void closeOutput();

    // Waits at most `timeout` for the child; true when it has exited (or none was started).
    bool waitFor(std::chrono::milliseconds timeout);

    // Waits without a limit and returns the exit code (POSIX: 128 + signal for a killed child;
    // 255 when the system lost the child's status, never 0).
    std::uint32_t wait();

    bool running() const;  // started and not yet waited for

private:
    struct State;                 // defined in child_process_posix.cpp and child_process_win32.cpp
    std::unique_ptr<State> state;  // null until start(); its destructor closes what is open
};

// POSIX child process: pipe2 + posix_spawn with an argument vector, never a shell; the child
// leads its own process group so kill() reaches whatever it starts.
#include "platform/child_process.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

// Exit code reported when the child's status was lost (reaped elsewhere): never success.
constexpr std::uint32_t lostExitCode = 255;

std::string errorText(int error) {
    return std::strerror(error);
}

void closeFd(int& fd) {
    if (fd >= 0) {
        ::close(static_cast<int>(fd));  // no retry on EINTR: on Linux the descriptor is gone anyway
        fd = -1;
    }
}

std::string variableName(const char* entry) {
    const char* equals = std::strchr(entry, '=');
    return equals ? std::string(entry, equals) : std::string(entry);
}

// The caller's environment with `environment` applied, as NAME=VALUE texts.
std::vector<std::string> buildEnvironment(const ChildEnvironment& environment) {
    std::vector<std::string> entries;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string name = variableName(*entry);
        bool drop = false;
        for (const std::string& unset : environment.unset)
            drop = drop || unset == name;
        for (const auto& [setName, value] : environment.set)
            drop = drop || setName == name;
        if (!drop)
            entries.emplace_back(*entry);
    }
    for (const auto& [name, value] : environment.set) {
        bool alsoUnset = false;
        for (const std::string& unset : environment.unset)
            alsoUnset = alsoUnset || unset == name;
        if (!alsoUnset)
            entries.push_back(name + '=' + value);
    }
    return entries;
}

// Owns the spawn attribute objects so every path destroys them.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    bool actionsReady = false;
    bool attributesReady = false;
    ~SpawnSetup() {
        if (actionsReady)
            posix_spawn_file_actions_destroy(&actions);
        if (attributesReady)
            posix_spawnattr_destroy(&attributes);
    }
};

std::uint32_t exitCodeOf(int status) {
    if (WIFEXITED(status))
        return static_cast<std::uint32_t>(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return 128u + static_cast<std::uint32_t>(WTERMSIG(status));
    return 0;
}

}  // namespace

struct ChildProcess::State {
    int output = -1;     // read end of the output pipe; closed by closeOutput
    int wakeRead = -1;   // a byte here means kill() was called: reads end
    int wakeWrite = -1;  // written once by kill(); fixed after start
    pid_t pid = -1;      // fixed after start; also the process group's id

    // Guards `exited`, `exitCode` and the reaping itself, so kill() never signals a process id
    // that was reaped and may belong to someone else by now.
    mutable std::mutex reapLock;
    bool exited = false;
    std::uint32_t exitCode = 0;

    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() {
        closeFd(output);
        closeFd(wakeRead);
        closeFd(wakeWrite);
        if (pid > 0 && !exited) {
            // Reap it if it has already ended, so no zombie stays behind; a running child is left alone.
            int status = 0;
            pid_t result;
            do {
                result = ::waitpid(pid, &status, WNOHANG);
            } while (result < 0 && errno == EINTR);
        }
    }

    // Records the status of a reaped child; `reapLock` held.
    void settle(pid_t result, int status) {
        exited = true;
        exitCode = result == pid ? exitCodeOf(status) : lostExitCode;
    }
};

ChildProcess::ChildProcess() = default;
ChildProcess::~ChildProcess() = default;
ChildProcess::ChildProcess(ChildProcess&& other) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept = default;

ChildStartError ChildProcess::start(const CommandLine& command, const ChildEnvironment& environment,
                                    std::string* systemMessage) {
    state.reset();
    if (command.empty()) {
        if (systemMessage)
            *systemMessage = errorText(ENOENT);
        return ChildStartError::Process;
    }

    auto fresh = std::make_unique<State>();
    int ends[2];
    int wake[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        if (systemMessage)
            *systemMessage = errorText(errno);
        return ChildStartError::Pipe;
    }
    fresh->output = ends[0];
    int writeEnd = ends[1];
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        if (systemMessage)
            *systemMessage = errorText(errno);
        closeFd(writeEnd);
        return ChildStartError::Pipe;
    }
    fresh->wakeRead = wake[0];
    fresh->wakeWrite = wake[1];

    std::vector<std::string> argumentTexts;
    argumentTexts.reserve(command.size());
    for (const CommandArg& arg : command)
        argumentTexts.push_back(arg.text);
    std::vector<char*> argv;
    for (std::string& text : argumentTexts)
        argv.push_back(text.data());
    argv.push_back(nullptr);

    std::vector<std::string> environmentTexts = buildEnvironment(environment);
    std::vector<char*> envp;
    for (std::string& text : environmentTexts)
        envp.push_back(text.data());
    envp.push_back(nullptr);

    SpawnSetup setup;
    int error = posix_spawn_file_actions_init(&setup.actions);
    setup.actionsReady = error == 0;
    if (error == 0)
        error = posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    if (error == 0)
        error = posix_spawn_file_actions_adddup2(&setup.actions, writeEnd, 1);
    if (error == 0)
        error = posix_spawn_file_actions_adddup2(&setup.actions, writeEnd, 2);
    if (error == 0) {
        error = posix_spawnattr_init(&setup.attributes);
        setup.attributesReady = error == 0;
    }
    if (error == 0) {
        // The child starts with no blocked signals and the default SIGPIPE action, whatever
        // this process has set up for its own threads. It leads a new process group (id = its
        // pid) so that kill() also ends the programs it starts.
        sigset_t none;
        sigset_t defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        error = posix_spawnattr_setsigmask(&setup.attributes, &none);
        if (error == 0)
            error = posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
        if (error == 0)
            error = posix_spawnattr_setpgroup(&setup.attributes, 0);
        if (error == 0)
            error = posix_spawnattr_setflags(
                &setup.attributes,
                static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP));
    }
    pid_t pid = -1;
    if (error == 0)
        error = ::posix_spawn(&pid, argv[0], &setup.actions, &setup.attributes, argv.data(), envp.data());

    closeFd(writeEnd);  // only the child holds the write end now
    if (error != 0) {
        if (systemMessage)
            *systemMessage = errorText(error);
        return ChildStartError::Process;
    }
    fresh->pid = pid;
    state = std::move(fresh);
    return ChildStartError::None;
}

ReadOutcome ChildProcess::readFor(char* buffer, std::size_t size, std::chrono::milliseconds silence,
                                  std::size_t& count) {
    count = 0;
    if (!state || state->output < 0)
        return ReadOutcome::End;
    if (size == 0)
        return ReadOutcome::Data;  // nothing asked, nothing to wait for
    const bool limited = silence.count() >= 0;
    const auto deadline = std::chrono::steady_clock::now() + (limited ? silence : std::chrono::milliseconds(0));
    for (;;) {
        pollfd fds[2] = {{state->output, POLLIN, 0}, {state->wakeRead, POLLIN, 0}};
        int timeout = -1;
        if (limited) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            timeout = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 1 << 30));
        }
        const int ready = ::poll(fds, 2, timeout);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return ReadOutcome::End;
        }
        if (fds[1].revents != 0)
            return ReadOutcome::End;  // killed: what is still in the pipe no longer matters
        if (ready == 0)
            return ReadOutcome::Silent;
        const ssize_t n = ::read(state->output, buffer, size);
        if (n > 0) {
            count = static_cast<std::size_t>(n);
            return ReadOutcome::Data;
        }
        if (n == 0 || (errno != EINTR && errno != EAGAIN))
            return ReadOutcome::End;
    }
}

void ChildProcess::kill() {
    if (!state)
        return;
    {
        std::lock_guard<std::mutex> guard(state->reapLock);
        if (!state->exited) {
            // The group first: a grandchild holding the pipe must not outlive the child.
            ::kill(-state->pid, SIGKILL);
            ::kill(state->pid, SIGKILL);
        }
    }
    const char byte = 'k';
    [[maybe_unused]] const ssize_t ignored = ::write(state->wakeWrite, &byte, 1);  // full pipe: already woken
}

void ChildProcess::closeOutput() {
    if (state)
        closeFd(state->output);
}

bool ChildProcess::waitFor(std::chrono::milliseconds timeout) {
    if (!state)
        return true;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(state->reapLock);
            if (state->exited)
                return true;
            int status = 0;
            const pid_t result = ::waitpid(state->pid, &status, WNOHANG);
            if (result == state->pid || (result < 0 && errno != EINTR)) {
                // An error means it is not our child any more (reaped elsewhere).
                state->settle(result, status);
                return true;
            }
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        std::this_thread::sleep_for(std::min(pause, left + std::chrono::milliseconds(1)));
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
}

std::uint32_t ChildProcess::wait() {
    if (!state)
        return 0;
    {
        std::lock_guard<std::mutex> guard(state->reapLock);
        if (state->exited)
            return state->exitCode;
    }
    // Wait without reaping, so the process id stays ours (and kill() safe) until the lock is held.
    siginfo_t info{};
    int result;
    do {
        result = ::waitid(P_PID, static_cast<id_t>(state->pid), &info, WEXITED | WNOWAIT);
    } while (result < 0 && errno == EINTR);
    std::lock_guard<std::mutex> guard(state->reapLock);
    int status = 0;
    pid_t reaped;
    do {
        reaped = ::waitpid(state->pid, &status, 0);
    } while (reaped < 0 && errno == EINTR);
    state->settle(reaped, status);
    return state->exitCode;
}

bool ChildProcess::running() const {
    if (!state)
        return false;
    std::lock_guard<std::mutex> guard(state->reapLock);
    return !state->exited;
}

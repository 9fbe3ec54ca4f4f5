// POSIX child process: pipe2 + posix_spawn with an argument vector, never a shell.
#include "platform/child_process.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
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

void closeFd(std::intptr_t& fd) {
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

}  // namespace

void ChildProcess::release() {
    closeFd(output);
    if (process > 0 && !exited) {
        // Reap it if it has already ended, so no zombie stays behind; a running child is left alone.
        int status = 0;
        pid_t result;
        do {
            result = ::waitpid(static_cast<pid_t>(process), &status, WNOHANG);
        } while (result < 0 && errno == EINTR);
    }
    process = -1;
    thread = -1;
    exited = false;
    exitCode = 0;
}

ChildStartError ChildProcess::start(const CommandLine& command, const ChildEnvironment& environment,
                                    std::string* systemMessage) {
    release();
    if (command.empty()) {
        if (systemMessage)
            *systemMessage = errorText(ENOENT);
        return ChildStartError::Process;
    }

    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        if (systemMessage)
            *systemMessage = errorText(errno);
        return ChildStartError::Pipe;
    }
    std::intptr_t readEnd = ends[0];
    std::intptr_t writeEnd = ends[1];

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
        error = posix_spawn_file_actions_adddup2(&setup.actions, static_cast<int>(writeEnd), 1);
    if (error == 0)
        error = posix_spawn_file_actions_adddup2(&setup.actions, static_cast<int>(writeEnd), 2);
    if (error == 0) {
        error = posix_spawnattr_init(&setup.attributes);
        setup.attributesReady = error == 0;
    }
    if (error == 0) {
        // The child starts with no blocked signals and the default SIGPIPE action, whatever
        // this process has set up for its own threads.
        sigset_t none;
        sigset_t defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        error = posix_spawnattr_setsigmask(&setup.attributes, &none);
        if (error == 0)
            error = posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
        if (error == 0)
            error = posix_spawnattr_setflags(&setup.attributes,
                                             static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
    }
    pid_t pid = -1;
    if (error == 0)
        error = ::posix_spawn(&pid, argv[0], &setup.actions, &setup.attributes, argv.data(), envp.data());

    closeFd(writeEnd);  // only the child holds the write end now
    if (error != 0) {
        closeFd(readEnd);
        if (systemMessage)
            *systemMessage = errorText(error);
        return ChildStartError::Process;
    }
    output = readEnd;
    process = pid;
    return ChildStartError::None;
}

std::size_t ChildProcess::read(char* buffer, std::size_t size) {
    if (output < 0 || size == 0)
        return 0;
    for (;;) {
        const ssize_t n = ::read(static_cast<int>(output), buffer, size);
        if (n >= 0)
            return static_cast<std::size_t>(n);
        if (errno != EINTR)
            return 0;
    }
}

void ChildProcess::closeOutput() {
    closeFd(output);
}

namespace {

std::uint32_t exitCodeOf(int status) {
    if (WIFEXITED(status))
        return static_cast<std::uint32_t>(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return 128u + static_cast<std::uint32_t>(WTERMSIG(status));
    return 0;
}

}  // namespace

bool ChildProcess::waitFor(std::chrono::milliseconds timeout) {
    if (process <= 0 || exited)
        return true;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        int status = 0;
        const pid_t result = ::waitpid(static_cast<pid_t>(process), &status, WNOHANG);
        if (result == static_cast<pid_t>(process)) {
            exited = true;
            exitCode = exitCodeOf(status);
            return true;
        }
        if (result < 0 && errno != EINTR) {
            // Not our child any more (reaped elsewhere): nothing left to wait for.
            exited = true;
            exitCode = lostExitCode;
            return true;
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
    if (process <= 0 || exited)
        return exitCode;
    int status = 0;
    pid_t result;
    do {
        result = ::waitpid(static_cast<pid_t>(process), &status, 0);
    } while (result < 0 && errno == EINTR);
    exited = true;
    exitCode = result == static_cast<pid_t>(process) ? exitCodeOf(status) : lostExitCode;
    return exitCode;
}

bool ChildProcess::running() const {
    return process > 0 && !exited;
}

// Win32 child process: CreateProcessW with CREATE_NO_WINDOW inside a job object, its output in a
// named pipe whose parent end is read with overlapped I/O (a read can then give up after a
// silence or when kill() is called; anonymous pipes have no overlapped reads).
#include "platform/child_process.hpp"

#include "platform/text_encoding.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>

#include <windows.h>

namespace {

// Reported when the exit code cannot be read: never success.
constexpr std::uint32_t lostExitCode = 255;

// Every start takes this lock from creating the pipe until the parent has closed its write
// end: handles are inherited by whatever child starts meanwhile, so a child started on
// another thread would otherwise hold our write end and keep our pipe open.
std::mutex& startMutex() {
    static std::mutex mutex;
    return mutex;
}

class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE h) : value(h) {}
    ~Handle() { reset(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return value; }
    HANDLE* out() { return &value; }
    HANDLE release() {
        HANDLE h = value;
        value = nullptr;
        return h;
    }
    void reset() {
        if (value != nullptr && value != INVALID_HANDLE_VALUE)
            CloseHandle(value);
        value = nullptr;
    }

private:
    HANDLE value = nullptr;
};

std::string systemText(DWORD error) {
    char* text = nullptr;
    const DWORD length = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        error, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string message;
    if (length > 0 && text != nullptr)
        message.assign(text, length);
    if (text != nullptr)
        LocalFree(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ' ||
                                message.back() == '.'))
        message.pop_back();
    if (message.empty())
        message = "error " + std::to_string(error);
    return "Win32: " + nativeToUtf8(message);
}

std::wstring upper(const std::wstring& text) {
    std::wstring result = text;
    if (!result.empty())
        CharUpperBuffW(result.data(), static_cast<DWORD>(result.size()));
    return result;
}

// Name of a NAME=VALUE entry. Entries such as "=C:=C:\x" (per-drive folders) begin with '='.
std::wstring variableName(const std::wstring& entry) {
    const std::size_t equals = entry.find(L'=', 1);
    return equals == std::wstring::npos ? entry : entry.substr(0, equals);
}

// The caller's environment with `environment` applied, as a sorted UTF-16 block. Names compare
// without regard to case, as Windows does.
std::wstring buildEnvironmentBlock(const ChildEnvironment& environment) {
    std::vector<std::wstring> unsetNames;
    for (const std::string& name : environment.unset)
        unsetNames.push_back(upper(utf8ToWide(name)));
    std::vector<std::pair<std::wstring, std::wstring>> setEntries;
    for (const auto& [name, value] : environment.set)
        setEntries.emplace_back(utf8ToWide(name), utf8ToWide(value));

    std::vector<std::wstring> entries;
    if (wchar_t* block = GetEnvironmentStringsW()) {
        for (const wchar_t* entry = block; *entry != L'\0'; entry += wcslen(entry) + 1) {
            const std::wstring text(entry);
            const std::wstring name = upper(variableName(text));
            bool drop = std::find(unsetNames.begin(), unsetNames.end(), name) != unsetNames.end();
            for (const auto& set : setEntries)
                drop = drop || upper(set.first) == name;
            if (!drop)
                entries.push_back(text);
        }
        FreeEnvironmentStringsW(block);
    }
    for (const auto& [name, value] : setEntries) {
        if (std::find(unsetNames.begin(), unsetNames.end(), upper(name)) == unsetNames.end())
            entries.push_back(name + L'=' + value);
    }
    std::stable_sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
        return upper(variableName(a)) < upper(variableName(b));
    });

    std::wstring result;
    for (const std::wstring& entry : entries) {
        result += entry;
        result += L'\0';
    }
    if (result.empty())
        result += L'\0';
    result += L'\0';
    return result;
}

// Creates the output pipe: the parent's end `readEnd` for overlapped reads, the child's end
// `writeEnd` inheritable and synchronous (what a child's standard output expects).
DWORD createOutputPipe(Handle& readEnd, Handle& writeEnd) {
    static std::atomic<unsigned long> serial{0};
    const std::wstring name = L"\\\\.\\pipe\\korvel-child-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                              std::to_wstring(serial.fetch_add(1));
    constexpr DWORD kBufferSize = 64 * 1024;
    *readEnd.out() = CreateNamedPipeW(
        name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, kBufferSize, kBufferSize, 0,
        nullptr);
    if (readEnd.get() == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        *readEnd.out() = nullptr;
        return error;
    }
    SECURITY_ATTRIBUTES security{};
    security.nLength = sizeof(security);
    security.lpSecurityDescriptor = nullptr;
    security.bInheritHandle = TRUE;
    *writeEnd.out() =
        CreateFileW(name.c_str(), GENERIC_WRITE, 0, &security, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (writeEnd.get() == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        *writeEnd.out() = nullptr;
        return error;
    }
    return ERROR_SUCCESS;
}

}  // namespace

struct ChildProcess::State {
    Handle output;     // parent's end of the pipe, overlapped; closed by closeOutput
    Handle readDone;   // manual-reset event of the read in flight
    Handle killed;     // manual-reset event, set by kill(): reads end
    Handle process;    // fixed after start
    Handle job;        // the child's job object; null when the system refused one
    bool exited = false;
    std::uint32_t exitCode = 0;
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
            *systemMessage = systemText(ERROR_FILE_NOT_FOUND);
        return ChildStartError::Process;
    }

    // Converted once from UTF-8: a path outside the ANSI code page reaches the child unchanged.
    std::wstring commandText = utf8ToWide(renderCommandLine(command));  // CreateProcessW may write into it
    const bool changeEnvironment = !environment.set.empty() || !environment.unset.empty();
    std::wstring environmentBlock;
    if (changeEnvironment)
        environmentBlock = buildEnvironmentBlock(environment);

    auto fresh = std::make_unique<State>();
    const auto fail = [&](DWORD error, ChildStartError kind) {
        if (systemMessage)
            *systemMessage = systemText(error);
        return kind;
    };
    *fresh->readDone.out() = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    *fresh->killed.out() = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (fresh->readDone.get() == nullptr || fresh->killed.get() == nullptr)
        return fail(GetLastError(), ChildStartError::Pipe);
    // Without a job, kill() still ends the child itself.
    *fresh->job.out() = CreateJobObjectW(nullptr, nullptr);

    std::lock_guard<std::mutex> lock(startMutex());

    Handle writeEnd;
    if (const DWORD error = createOutputPipe(fresh->output, writeEnd); error != ERROR_SUCCESS)
        return fail(error, ChildStartError::Pipe);

    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;
    startup.hStdOutput = writeEnd.get();
    startup.hStdError = writeEnd.get();
    PROCESS_INFORMATION info{};
    // Suspended until it is in the job, so nothing it starts can escape kill().
    DWORD flags = CREATE_NO_WINDOW | CREATE_SUSPENDED;
    if (changeEnvironment)
        flags |= CREATE_UNICODE_ENVIRONMENT;
    const BOOL started = CreateProcessW(nullptr, commandText.data(), nullptr, nullptr, TRUE, flags,
                                        changeEnvironment ? environmentBlock.data() : nullptr, nullptr,
                                        &startup, &info);
    const DWORD error = started ? ERROR_SUCCESS : GetLastError();
    writeEnd.reset();  // only the child holds the write end now
    if (!started)
        return fail(error, ChildStartError::Process);
    Handle thread(info.hThread);
    *fresh->process.out() = info.hProcess;
    if (fresh->job.get() != nullptr && !AssignProcessToJobObject(fresh->job.get(), info.hProcess))
        fresh->job.reset();  // e.g. a job this process sits in forbids nesting: kill() ends the child only
    ResumeThread(thread.get());
    state = std::move(fresh);
    return ChildStartError::None;
}

ReadOutcome ChildProcess::readFor(char* buffer, std::size_t size, std::chrono::milliseconds silence,
                                  std::size_t& count) {
    count = 0;
    if (!state || state->output.get() == nullptr)
        return ReadOutcome::End;
    if (size == 0)
        return ReadOutcome::Data;  // nothing asked, nothing to wait for
    const DWORD request = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    DWORD waitMs = INFINITE;
    if (silence.count() >= 0)
        waitMs = static_cast<DWORD>(std::min<std::chrono::milliseconds::rep>(silence.count(), INFINITE - 1));
    const auto deadline = std::chrono::steady_clock::now() + std::max(silence, std::chrono::milliseconds(0));
    for (;;) {
        if (WaitForSingleObject(state->killed.get(), 0) == WAIT_OBJECT_0)
            return ReadOutcome::End;
        OVERLAPPED overlapped{};
        overlapped.hEvent = state->readDone.get();
        ResetEvent(overlapped.hEvent);
        DWORD got = 0;
        if (!ReadFile(state->output.get(), buffer, request, &got, &overlapped)) {
            if (GetLastError() != ERROR_IO_PENDING)
                return ReadOutcome::End;  // ERROR_BROKEN_PIPE: every writer has closed its end
            const HANDLE events[2] = {state->readDone.get(), state->killed.get()};
            const DWORD woke = WaitForMultipleObjects(2, events, FALSE, waitMs);
            if (woke != WAIT_OBJECT_0)
                CancelIoEx(state->output.get(), &overlapped);
            // Settles the read either way: a read that completed before the cancel keeps its bytes.
            if (!GetOverlappedResult(state->output.get(), &overlapped, &got, TRUE)) {
                if (GetLastError() != ERROR_OPERATION_ABORTED)
                    return ReadOutcome::End;
                if (woke == WAIT_OBJECT_0 + 1)
                    return ReadOutcome::End;
                return ReadOutcome::Silent;
            }
        }
        if (got > 0) {
            count = got;
            return ReadOutcome::Data;
        }
        // A zero-length write by the child succeeds with 0 bytes; that is not the end.
        if (waitMs != INFINITE) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return ReadOutcome::Silent;
            waitMs = static_cast<DWORD>(left.count());
        }
    }
}

void ChildProcess::kill() {
    if (!state)
        return;
    SetEvent(state->killed.get());
    // A child that has exited keeps its code: both calls fail on an ended process.
    if (state->job.get() == nullptr || !TerminateJobObject(state->job.get(), kKilledExitCode))
        TerminateProcess(state->process.get(), kKilledExitCode);
}

void ChildProcess::closeOutput() {
    if (state)
        state->output.reset();
}

bool ChildProcess::waitFor(std::chrono::milliseconds timeout) {
    if (!state || state->exited)
        return true;
    const auto count = std::max<std::chrono::milliseconds::rep>(timeout.count(), 0);
    const DWORD ms = static_cast<DWORD>(std::min<std::chrono::milliseconds::rep>(count, INFINITE - 1));
    if (WaitForSingleObject(state->process.get(), ms) != WAIT_OBJECT_0)
        return false;
    DWORD code = 0;
    state->exitCode = GetExitCodeProcess(state->process.get(), &code) ? code : lostExitCode;
    state->exited = true;
    return true;
}

std::uint32_t ChildProcess::wait() {
    if (!state)
        return 0;
    if (state->exited)
        return state->exitCode;
    DWORD code = 0;
    const bool ended = WaitForSingleObject(state->process.get(), INFINITE) == WAIT_OBJECT_0;
    state->exitCode = ended && GetExitCodeProcess(state->process.get(), &code) ? code : lostExitCode;
    state->exited = true;
    return state->exitCode;
}

bool ChildProcess::running() const {
    return state && !state->exited;
}

// Win32 child process: an anonymous pipe and CreateProcessA with CREATE_NO_WINDOW.
#include "platform/child_process.hpp"

#include "platform/text_encoding.hpp"

#include <algorithm>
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

HANDLE toHandle(std::intptr_t value) {
    return reinterpret_cast<HANDLE>(value);
}

std::intptr_t fromHandle(HANDLE handle) {
    return reinterpret_cast<std::intptr_t>(handle);
}

void closeStored(std::intptr_t& value) {
    if (value != -1) {
        CloseHandle(toHandle(value));
        value = -1;
    }
}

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

}  // namespace

void ChildProcess::release() {
    closeStored(output);
    closeStored(process);
    closeStored(thread);
    exited = false;
    exitCode = 0;
}

ChildStartError ChildProcess::start(const CommandLine& command, const ChildEnvironment& environment,
                                    std::string* systemMessage) {
    release();
    if (command.empty()) {
        if (systemMessage)
            *systemMessage = systemText(ERROR_FILE_NOT_FOUND);
        return ChildStartError::Process;
    }

    std::string commandText = utf8ToNative(renderCommandLine(command));  // CreateProcessA may write into it
    const bool changeEnvironment = !environment.set.empty() || !environment.unset.empty();
    std::wstring environmentBlock;
    if (changeEnvironment)
        environmentBlock = buildEnvironmentBlock(environment);

    std::lock_guard<std::mutex> lock(startMutex());

    SECURITY_ATTRIBUTES security{};
    security.nLength = sizeof(security);
    security.lpSecurityDescriptor = nullptr;
    security.bInheritHandle = TRUE;
    Handle readEnd;
    Handle writeEnd;
    if (!CreatePipe(readEnd.out(), writeEnd.out(), &security, 0)) {
        const DWORD error = GetLastError();
        if (systemMessage)
            *systemMessage = systemText(error);
        return ChildStartError::Pipe;
    }
    if (!SetHandleInformation(readEnd.get(), HANDLE_FLAG_INHERIT, 0)) {
        const DWORD error = GetLastError();
        if (systemMessage)
            *systemMessage = systemText(error);
        return ChildStartError::Pipe;
    }

    STARTUPINFOA startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;
    startup.hStdOutput = writeEnd.get();
    startup.hStdError = writeEnd.get();
    PROCESS_INFORMATION info{};
    DWORD flags = CREATE_NO_WINDOW;
    if (changeEnvironment)
        flags |= CREATE_UNICODE_ENVIRONMENT;
    const BOOL started = CreateProcessA(nullptr, commandText.data(), nullptr, nullptr, TRUE, flags,
                                        changeEnvironment ? environmentBlock.data() : nullptr, nullptr,
                                        &startup, &info);
    const DWORD error = started ? ERROR_SUCCESS : GetLastError();
    writeEnd.reset();  // only the child holds the write end now
    if (!started) {
        if (systemMessage)
            *systemMessage = systemText(error);
        return ChildStartError::Process;
    }
    output = fromHandle(readEnd.release());
    process = fromHandle(info.hProcess);
    thread = fromHandle(info.hThread);
    return ChildStartError::None;
}

std::size_t ChildProcess::read(char* buffer, std::size_t size) {
    if (output == -1 || size == 0)
        return 0;
    const DWORD request = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(toHandle(output), buffer, request, &got, nullptr))
            return 0;  // ERROR_BROKEN_PIPE: every writer has closed its end
        if (got > 0)
            return got;
        // A zero-length write by the child succeeds with 0 bytes; that is not the end.
    }
}

void ChildProcess::closeOutput() {
    closeStored(output);
}

bool ChildProcess::waitFor(std::chrono::milliseconds timeout) {
    if (process == -1 || exited)
        return true;
    const auto count = std::max<std::chrono::milliseconds::rep>(timeout.count(), 0);
    const DWORD ms = static_cast<DWORD>(std::min<std::chrono::milliseconds::rep>(count, INFINITE - 1));
    if (WaitForSingleObject(toHandle(process), ms) != WAIT_OBJECT_0)
        return false;
    DWORD code = 0;
    exitCode = GetExitCodeProcess(toHandle(process), &code) ? code : lostExitCode;
    exited = true;
    return true;
}

std::uint32_t ChildProcess::wait() {
    if (process == -1 || exited)
        return exitCode;
    DWORD code = 0;
    const bool ended = WaitForSingleObject(toHandle(process), INFINITE) == WAIT_OBJECT_0;
    exitCode = ended && GetExitCodeProcess(toHandle(process), &code) ? code : lostExitCode;
    exited = true;
    return exitCode;
}

bool ChildProcess::running() const {
    return process != -1 && !exited;
}

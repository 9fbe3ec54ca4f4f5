// Win32 calls of fake-esptool.
#include "tests/fake_esptool/fake_esptool_os.hpp"

#include <fcntl.h>
#include <io.h>
#include <stdio.h>

#include <string>

#include <windows.h>

std::filesystem::path ownExecutablePath() {
    // Wide: the tests run copies from folders whose names the ANSI code page lacks.
    std::wstring buffer(32768, L'\0');
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0 || n >= buffer.size())
        return {};
    buffer.resize(n);
    return std::filesystem::path(buffer);
}

int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        const std::u8string text = std::filesystem::path(argv[i]).u8string();
        args.emplace_back(text.begin(), text.end());
    }
    return runFake(args);
}

void useBinaryStreams() {
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

void closeStandardOutput() {
    std::fflush(stdout);
    std::fflush(stderr);
    // The C runtime's descriptors own the pipe handles: closing them closes the handles.
    _close(_fileno(stdout));
    _close(_fileno(stderr));
}

long long currentProcessId() {
    return static_cast<long long>(GetCurrentProcessId());
}

namespace {

// One argument quoted for the C runtime's parser (the fake's own arguments are plain words).
std::wstring quoted(const std::wstring& text) {
    return L"\"" + text + L"\"";
}

}  // namespace

bool spawnSelf(const std::vector<std::string>& args) {
    std::wstring commandLine = quoted(ownExecutablePath().wstring());
    for (const std::string& arg : args)
        commandLine += L" " + quoted(std::filesystem::path(arg).wstring());
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                        &startup, &info))
        return false;
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return true;
}

bool holdFile(const std::filesystem::path& path) {
    // Left open on purpose: the hold lasts until the process ends.
    return CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr) != INVALID_HANDLE_VALUE;
}

FolderLock::FolderLock(const std::filesystem::path& path) {
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return;  // record without the lock rather than not at all
    OVERLAPPED whole{};
    if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) {
        CloseHandle(file);
        return;
    }
    handle = reinterpret_cast<long long>(file);
}

FolderLock::~FolderLock() {
    if (handle != -1)
        CloseHandle(reinterpret_cast<HANDLE>(handle));  // closing drops the lock
}

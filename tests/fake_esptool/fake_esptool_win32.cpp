// Win32 calls of fake-esptool.
#include "tests/fake_esptool/fake_esptool_os.hpp"

#include <fcntl.h>
#include <io.h>
#include <stdio.h>

#include <string>

#include <windows.h>

std::filesystem::path ownExecutablePath() {
    std::string buffer(32768, '\0');
    const DWORD n = GetModuleFileNameA(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0 || n >= buffer.size())
        return {};
    buffer.resize(n);
    return std::filesystem::path(buffer);
}

void useBinaryStreams() {
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

FolderLock::FolderLock(const std::filesystem::path& path) {
    const HANDLE file = CreateFileA(path.string().c_str(), GENERIC_READ | GENERIC_WRITE,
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

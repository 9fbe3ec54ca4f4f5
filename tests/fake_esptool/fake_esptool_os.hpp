// The few operating-system calls of fake-esptool, defined in fake_esptool_posix.cpp and
// fake_esptool_win32.cpp.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

// Path of the running executable (not of a link to it).
std::filesystem::path ownExecutablePath();

// The fake itself, with the arguments after the program as UTF-8. Its entry point is in the
// platform files: main on POSIX; wmain on Windows, so that the C runtime's parser splits the
// command line (as it does for the real flasher) and nothing passes through the ANSI code page.
int runFake(const std::vector<std::string>& args);

// Standard output and standard error pass bytes unchanged (no LF to CR LF translation).
void useBinaryStreams();

// Closes standard output and standard error, so a reader of the pipe sees its end.
void closeStandardOutput();

// This process's id.
long long currentProcessId();

// Starts the running executable again with `args`, inheriting standard output and standard
// error, without waiting for it. False when it could not be started.
bool spawnSelf(const std::vector<std::string>& args);

// Opens `path` (created when missing) and keeps it open until the process ends; on Win32 with
// share mode 0, so every other open fails, as while a spreadsheet has the file. False when it
// cannot be opened.
bool holdFile(const std::filesystem::path& path);

// Holds an exclusive lock on `path` (created when missing) until destroyed or the process ends,
// so parallel invocations record themselves one after the other.
class FolderLock {
public:
    explicit FolderLock(const std::filesystem::path& path);
    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

private:
    long long handle = -1;  // fd on POSIX, HANDLE on Win32
};

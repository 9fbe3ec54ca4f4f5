// Makes a file impossible to open for writing while the object lives, the way a spreadsheet
// holding it open does on Windows. Defined in file_hold_posix.cpp and file_hold_win32.cpp.
#pragma once

#include <filesystem>

class FileHold {
public:
    explicit FileHold(std::filesystem::path path);
    ~FileHold();  // releases the file; its contents are as they were
    FileHold(const FileHold&) = delete;
    FileHold& operator=(const FileHold&) = delete;

private:
    std::filesystem::path path;
    void* handle = nullptr;  // HANDLE opened without sharing on Win32, unused on POSIX
};

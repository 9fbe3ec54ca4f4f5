// Win32 side of FileHold: the file is opened with share mode 0, as a spreadsheet holds a CSV.
#include "tests/platform/file_hold.hpp"

#include <stdexcept>

#include <windows.h>

FileHold::FileHold(std::filesystem::path heldPath) : path(std::move(heldPath)) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        throw std::runtime_error("cannot hold the file");
    handle = h;
}

FileHold::~FileHold() {
    CloseHandle(static_cast<HANDLE>(handle));
}

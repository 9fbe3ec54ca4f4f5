// Win32 side of the platform test helpers.
#include "tests/platform/platform_test_helpers.hpp"

#include <windows.h>
#include <shellapi.h>

#include "platform/text_encoding.hpp"

bool onWindows() {
    return true;
}

// CommandLineToArgvW works on wide text, so the line goes in as UTF-16 and each argument comes
// back as UTF-8; a null result means the split failed and gives an empty optional.
std::optional<std::vector<std::string>> splitWindowsCommandLine(const std::string& line) {
    int count = 0;
    LPWSTR* arguments = CommandLineToArgvW(utf8ToWide(line).c_str(), &count);
    if (arguments == nullptr)
        return std::nullopt;
    std::vector<std::string> result;
    for (int i = 0; i < count; ++i)
        result.push_back(wideToUtf8(arguments[i]));
    // The argument array is a single block owned by the caller, freed only after every string has
    // been copied into the result.
    LocalFree(arguments);
    return result;
}

std::size_t openHandleCount() {
    DWORD count = 0;
    GetProcessHandleCount(GetCurrentProcess(), &count);
    return count;
}

// The first call, with no buffer, returns the size needed including the terminating NUL, or 0 when
// the variable is missing; the second returns the length without the NUL, which the resize keeps.
// Example: value "ab" gives size 3, then length 2.
std::optional<std::string> getVariable(const std::string& name) {
    const DWORD size = GetEnvironmentVariableA(name.c_str(), nullptr, 0);
    if (size == 0)
        return std::nullopt;
    std::string value(size, '\0');
    const DWORD length = GetEnvironmentVariableA(name.c_str(), value.data(), size);
    value.resize(length);
    return value;
}

void setVariable(const std::string& name, const std::optional<std::string>& value) {
    // A null value pointer deletes the variable instead of setting it.
    SetEnvironmentVariableA(name.c_str(), value ? value->c_str() : nullptr);
}

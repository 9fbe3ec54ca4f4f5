// POSIX side of the platform test helpers.
#include "tests/platform/platform_test_helpers.hpp"

#include <cstdlib>
#include <filesystem>

bool onWindows() {
    return false;
}

std::optional<std::vector<std::string>> splitWindowsCommandLine(const std::string&) {
    return std::nullopt;
}

// Counts the entries of /proc/self/fd, one per open descriptor; the directory iterator holds a
// descriptor on that folder while it runs, so that descriptor is counted too.
std::size_t openHandleCount() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

std::optional<std::string> getVariable(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    return value ? std::optional<std::string>(value) : std::nullopt;
}

// An overwrite flag of 1 replaces an existing value, and an empty optional removes the variable,
// so an unset variable and one set to an empty string stay different.
void setVariable(const std::string& name, const std::optional<std::string>& value) {
    if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
    else
        ::unsetenv(name.c_str());
}

// POSIX environment access for the device tests.
#include "tests/devices/devices_test_support.hpp"

#include <cstdlib>

namespace devices_test {

void setVariable(const std::string& name, const std::optional<std::string>& value) {
    // An empty optional removes the variable; otherwise the final argument 1 makes setenv replace
    // any value already set.
    if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
    else
        ::unsetenv(name.c_str());
}

std::optional<std::string> getVariable(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    // A null pointer from getenv means the variable is unset, so it becomes nullopt.
    return value ? std::optional<std::string>(value) : std::nullopt;
}

}  // namespace devices_test

// Win32 environment access for the device tests (the variables a child inherits).
#include "tests/devices/devices_test_support.hpp"

#include <vector>

#include <windows.h>

namespace devices_test {

void setVariable(const std::string& name, const std::optional<std::string>& value) {
    SetEnvironmentVariableA(name.c_str(), value ? value->c_str() : nullptr);
}

std::optional<std::string> getVariable(const std::string& name) {
    const DWORD size = GetEnvironmentVariableA(name.c_str(), nullptr, 0);
    if (size == 0)
        return std::nullopt;
    std::vector<char> value(size);
    GetEnvironmentVariableA(name.c_str(), value.data(), size);
    return std::string(value.data());
}

}  // namespace devices_test

// POSIX names: tools/esptool, device paths of serial ports.
#include "platform/system_names.hpp"

const char* esptoolFileName() {
    return "esptool";
}

bool isValidPortName(const std::string& port) {
    constexpr const char prefix[] = "/dev/";
    constexpr std::size_t prefixLength = sizeof(prefix) - 1;
    // The prefix length is 5 because sizeof counts the terminating NUL; a bare "/dev/" or a name
    // over 64 characters is rejected.
    if (port.size() <= prefixLength || port.size() > 64 || port.compare(0, prefixLength, prefix) != 0)
        return false;
    // Only letters, digits and '_' may follow: "/dev/ttyUSB0" passes, while "/dev/serial/by-id/x"
    // fails on its '/'.
    for (std::size_t i = prefixLength; i < port.size(); ++i) {
        const char c = port[i];
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok)
            return false;
    }
    return true;
}

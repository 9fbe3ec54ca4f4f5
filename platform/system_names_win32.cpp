// Win32 names: esptool.exe, COM ports.
#include "platform/system_names.hpp"

const char* esptoolFileName() {
    return "esptool.exe";
}

bool isValidPortName(const std::string& port) {
    // A length of 4 to 6 allows one to three digits, so the number stays below 1000; a leading
    // zero, as in "COM01", is rejected.
    if (port.size() < 4 || port.size() > 6 || port.compare(0, 3, "COM") != 0 || port[3] == '0')
        return false;
    int number = 0;
    for (std::size_t i = 3; i < port.size(); ++i) {
        if (port[i] < '0' || port[i] > '9')
            return false;
        number = number * 10 + (port[i] - '0');
    }
    // "COM256" has valid digits but fails this range check.
    return number >= 1 && number <= 255;
}

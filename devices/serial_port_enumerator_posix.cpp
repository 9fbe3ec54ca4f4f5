// POSIX port enumeration: USB serial ttys from sysfs, named by their /dev paths.
#include "devices/serial_port_enumerator.hpp"
#include "devices/serial_port_enumerator_posix.hpp"

#include <algorithm>
#include <system_error>

namespace {

bool isUsbSerialName(const std::string& name) {
    for (const char* prefix : {"ttyUSB", "ttyACM"}) {
        const std::string text = prefix;
        if (name.size() > text.size() && name.compare(0, text.size(), text) == 0)
            return true;
    }
    return false;
}

}  // namespace

std::vector<std::string> listSysfsPorts(const std::filesystem::path& sysClassTty,
                                        const std::filesystem::path& devRoot) {
    std::vector<std::string> ports;
    std::error_code error;
    std::filesystem::directory_iterator entries(sysClassTty, error);
    if (error)
        return ports;  // no sysfs (or not readable): no boards
    const std::filesystem::directory_iterator end;
    for (; entries != end; entries.increment(error)) {
        const std::string name = entries->path().filename().string();
        if (!isUsbSerialName(name))
            continue;
        // A node that sysfs lists but /dev lacks (containers) can't be opened by the flasher.
        const std::filesystem::path device = devRoot / name;
        std::error_code missing;
        if (std::filesystem::exists(device, missing))
            ports.push_back(device.string());
    }
    std::sort(ports.begin(), ports.end());
    return ports;
}

std::vector<std::string> listPorts(const std::atomic<bool>&) {
    // Reading sysfs is quick: there is nothing for the cancel flag to cut short.
    return listSysfsPorts(kSysClassTty, kDevRoot);
}

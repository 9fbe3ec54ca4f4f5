// Win32 port enumeration: GetCommPorts (looked up at run time), SetupAPI, then probing.
#include "devices/serial_port_enumerator.hpp"
#include "devices/serial_port_enumerator_win32.hpp"

#include <cstdio>
#include <cstring>

#include <setupapi.h>

namespace {

// GUID_DEVINTERFACE_COMPORT, defined here: <ntddser.h> is not usable with mingw.
constexpr GUID kComPortInterface = {0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};

// Probing tries COM1 through COM32, one exclusive open each.
constexpr int kProbeLast = 32;
constexpr DWORD kPortNameSize = 256;

std::string comName(unsigned long number) {
    // 32 bytes hold "COM" plus any unsigned long written in decimal, plus the terminator.
    char name[32];
    std::snprintf(name, sizeof(name), "COM%lu", number);
    return name;
}

}  // namespace

GetCommPortsFunction findGetCommPorts() {
    // GetModuleHandleA adds no reference, so nothing is freed; kernel32 is loaded in every
    // process.
    HMODULE kernel = GetModuleHandleA("kernel32.dll");
    if (kernel == nullptr)
        return nullptr;
    return reinterpret_cast<GetCommPortsFunction>(
        reinterpret_cast<void*>(GetProcAddress(kernel, "GetCommPorts")));
}

std::vector<std::string> listPortsWithGetCommPorts(GetCommPortsFunction getCommPorts) {
    std::vector<std::string> ports;
    if (getCommPorts == nullptr)
        return ports;
    ULONG found = 0;
    // A first call with no buffer, made only to learn the count.
    getCommPorts(nullptr, 0, &found);  // only the count matters here
    if (found == 0)
        return ports;
    std::vector<ULONG> slots(found, 0);
    if (getCommPorts(slots.data(), found, &found) != ERROR_SUCCESS)
        return ports;  // also ERROR_MORE_DATA: a port appeared between the calls
    // The clamp keeps the loop inside the buffer even if the count reported exceeds it.
    if (found > slots.size())
        found = static_cast<ULONG>(slots.size());
    for (ULONG i = 0; i < found; ++i)
        ports.push_back(comName(slots[i]));
    return ports;
}

std::vector<std::string> listPortsWithSetupApi() {
    std::vector<std::string> ports;
    HDEVINFO set = SetupDiGetClassDevsA(&kComPortInterface, nullptr, nullptr,
                                        DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE)
        return ports;
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof(device);
    for (DWORD index = 0; SetupDiEnumDeviceInfo(set, index, &device); ++index) {
        // The extra byte beyond kPortNameSize holds the terminator written below.
        char name[kPortNameSize + 1] = {};
        HKEY key = SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
        if (key == INVALID_HANDLE_VALUE)
            continue;
        // Reset for each device, because RegQueryValueExA overwrites it with the length it read.
        DWORD size = kPortNameSize;
        // A missing or unreadable value leaves the buffer empty, and the name is skipped.
        RegQueryValueExA(key, "PortName", nullptr, nullptr, reinterpret_cast<BYTE*>(name), &size);
        RegCloseKey(key);
        name[kPortNameSize] = '\0';  // a value of 256 bytes without its own terminator
        // Only names starting with COM are kept; an empty buffer fails the comparison.
        if (std::strncmp(name, "COM", 3) == 0)
            ports.emplace_back(name);
    }
    SetupDiDestroyDeviceInfoList(set);
    return ports;
}

// Share mode 0 asks for exclusive access, so a port another program has open fails here and is not
// listed.
bool openPortExclusively(const std::string& path) {
    HANDLE port = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                              nullptr);
    if (port == INVALID_HANDLE_VALUE)
        return false;
    CloseHandle(port);
    return true;
}

// The flag is checked before each probe, so cancelling stops after at most one more open, and the
// ports found so far are returned.
std::vector<std::string> listPortsByProbing(const std::atomic<bool>& cancel,
                                            const std::function<bool(const std::string& path)>& tryOpen) {
    std::vector<std::string> ports;
    for (int n = 1; n <= kProbeLast; ++n) {
        if (cancel.load())
            break;
        const std::string name = comName(static_cast<unsigned long>(n));
        if (tryOpen("\\\\.\\" + name))
            ports.push_back(name);
    }
    return ports;
}

// Methods run in order, and later ones are not called once one returns a non-empty list. If every
// method comes back empty, the result is empty.
std::vector<std::string> firstNonEmptyPortList(
    const std::vector<std::function<std::vector<std::string>()>>& methods) {
    for (const auto& method : methods) {
        std::vector<std::string> ports = method();
        if (!ports.empty())
            return ports;
    }
    return {};
}

// GetCommPorts comes first, SetupAPI runs if it is absent or finds nothing, and probing comes
// last. On a machine with no boards all three run.
std::vector<std::string> listPorts(const std::atomic<bool>& cancel) {
    try {
        return firstNonEmptyPortList({
            [] { return listPortsWithGetCommPorts(findGetCommPorts()); },
            [] { return listPortsWithSetupApi(); },
            [&cancel] { return listPortsByProbing(cancel, openPortExclusively); },
        });
    } catch (...) {
        return {};  // out of memory: no list this time
    }
}

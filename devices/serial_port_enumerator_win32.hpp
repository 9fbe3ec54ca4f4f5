// Win32 half of the port enumeration: the three methods, exposed for tests.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include <windows.h>

// GetCommPorts of kernel32 (Windows 10 1803+): neither mingw's import library nor wine has it.
using GetCommPortsFunction = ULONG(WINAPI*)(PULONG portNumbers, ULONG count, PULONG found);

// The address of GetCommPorts in the loaded kernel32.dll, or null.
GetCommPortsFunction findGetCommPorts();

// Method 1: asks `getCommPorts` for the count, then for the numbers. Empty when the function is
// null, reports no port, or fails on the second call (also when a port appeared in between).
std::vector<std::string> listPortsWithGetCommPorts(GetCommPortsFunction getCommPorts);

// Method 2: "PortName" of every present device of the COM port interface class, keeping only
// names that begin with "COM".
std::vector<std::string> listPortsWithSetupApi();

// Method 3: opens "\\.\COM1" .. "\\.\COM32" in turn with `tryOpen` (true: it opened and was
// closed again); stops when `cancel` is set.
std::vector<std::string> listPortsByProbing(const std::atomic<bool>& cancel,
                                            const std::function<bool(const std::string& path)>& tryOpen);

// Opens a device path exclusively for reading and writing and closes it at once.
bool openPortExclusively(const std::string& path);

// The methods in order, each only when the one before found nothing.
std::vector<std::string> firstNonEmptyPortList(
    const std::vector<std::function<std::vector<std::string>()>>& methods);

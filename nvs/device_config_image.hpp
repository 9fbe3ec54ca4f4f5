// The small NVS image that carries one board's settings: namespace "app" with the Bluetooth
// name prefix under "pre" and, when given, a MAC address under "mac".
#pragma once

#include <string>

// Builds the image (format version 2) for a partition of `partitionSizeText` ("0x5000") and
// writes it to `outputPath` (UTF-8). Reads the prefix once through
// AppConfig::getBluetoothPrefix(). Reports the outcome through setStatus and returns true only
// when the finished image was written; never throws. Runs on the caller's thread; callers keep
// two generations for one path from overlapping.
bool generateDeviceConfigImage(const std::string& outputPath, const std::string& partitionSizeText,
                               const std::string& macAddress);

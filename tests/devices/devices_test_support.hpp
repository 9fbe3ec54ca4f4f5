// Helpers shared by the device tests.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace devices_test {

// A port name of the platform's form: COM<n> on Windows, /dev/ttyUSB<n> on Linux.
std::string testPort(int number);

// A captured flasher output from tests/data/esptool without its "# " header lines.
std::string loadCapture(const std::string& fileName);

// Polls `condition` every few milliseconds; false when it still fails after `limit`. For
// waiting on other threads, never for measuring time.
bool waitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds limit = std::chrono::seconds(60));

// True when `expected` occurs in `messages` in this order (other messages may lie between).
bool containsInOrder(const std::vector<std::string>& messages, const std::vector<std::string>& expected);

// Number of times `message` occurs.
int countOf(const std::vector<std::string>& messages, const std::string& message);

// The path as UTF-8 text, the form the components take.
std::string utf8(const std::filesystem::path& path);

// This process's environment variable, set or removed (defined per platform).
void setVariable(const std::string& name, const std::optional<std::string>& value);
std::optional<std::string> getVariable(const std::string& name);

}  // namespace devices_test

// Helpers shared by the device tests.
#include "tests/devices/devices_test_support.hpp"

#include <algorithm>
#include <sstream>
#include <thread>

#include "platform/system_names.hpp"
#include "platform/text_encoding.hpp"
#include "tests/support/test_support.hpp"

namespace devices_test {

std::string testPort(int number) {
    // Whether the platform's validator accepts COM1 picks the form. For example, testPort(5) gives
    // COM5 where it does and /dev/ttyUSB5 otherwise.
    return (isValidPortName("COM1") ? "COM" : "/dev/ttyUSB") + std::to_string(number);
}

std::string loadCapture(const std::string& fileName) {
    const std::string text =
        testing_support::readFile(std::filesystem::path(KORVEL_TESTDATA_DIR) / "esptool" / fileName);
    std::size_t start = 0;
    // Skips each leading line that starts with "# ". The loop stops at the first line that does
    // not, including when fewer than two characters remain.
    while (text.compare(start, 2, "# ") == 0) {
        const std::size_t end = text.find('\n', start);
        // A header line with no newline after it leaves no body, so the result is empty.
        if (end == std::string::npos)
            return std::string();
        start = end + 1;
    }
    return text.substr(start);
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        // The condition is tested again after every 5 ms sleep, so a condition that is already
        // true returns at once even with a zero limit.
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool containsInOrder(const std::vector<std::string>& messages, const std::vector<std::string>& expected) {
    auto next = messages.begin();
    for (const std::string& wanted : expected) {
        // Each search starts just past the previous match, so a repeated entry needs that many
        // separate occurrences. For example, {a, a} fails against {a, b}.
        next = std::find(next, messages.end(), wanted);
        if (next == messages.end())
            return false;
        ++next;
    }
    return true;
}

int countOf(const std::vector<std::string>& messages, const std::string& message) {
    return static_cast<int>(std::count(messages.begin(), messages.end(), message));
}

std::string utf8(const std::filesystem::path& path) {
    return pathToUtf8(path);
}

}  // namespace devices_test

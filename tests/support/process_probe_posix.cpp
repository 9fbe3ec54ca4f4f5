// POSIX side of the process probe: /proc/<pid>/stat.
#include "tests/support/process_probe.hpp"

#include <fstream>
#include <string>
#include <thread>

namespace testing_support {

ProcessPresence processPresence(long long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!in || !std::getline(in, stat))
        return ProcessPresence::Gone;
    // "pid (name) S ...": the state follows the last ')', as the name may hold anything.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size())
        return ProcessPresence::Running;
    const char state = stat[close + 2];
    return state == 'Z' || state == 'X' ? ProcessPresence::Zombie : ProcessPresence::Running;
}

ProcessPresence waitUntilNotRunning(long long pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const ProcessPresence presence = processPresence(pid);
        if (presence != ProcessPresence::Running || std::chrono::steady_clock::now() >= deadline)
            return presence;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace testing_support

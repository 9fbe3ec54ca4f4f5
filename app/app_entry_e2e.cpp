// Entry point of the end-to-end test build: the same program, with the port list read from the
// file named by KORVEL_E2E_PORTS_FILE (one port per line) instead of the system's ports, and
// every status-line message appended to the file named by KORVEL_E2E_STATUS_FILE (one per line),
// since the status line is not drawn behind the update prompt and each text shows only for 5 s.
// Only built with the tests; the release executable has no such switch.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "app/app_main.hpp"
#include "app/widget_probe.hpp"
#include "state/app_state.hpp"

namespace {

std::vector<std::string> readPortsFile(const std::string& file) {
    std::vector<std::string> ports;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
            line.pop_back();
        if (!line.empty())
            ports.push_back(line);
    }
    return ports;
}

std::FILE* statusFile = nullptr;  // written only by the listener, under statusMutex

void recordStatus(const std::string& message) {
    std::string line = message;
    for (char& c : line) {
        if (c == '\n' || c == '\r')
            c = ' ';
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), statusFile);
    std::fflush(statusFile);
}

}  // namespace

int main() {
    RunOptions options;
    if (const char* file = std::getenv("KORVEL_E2E_PORTS_FILE")) {
        const std::string path = file;
        options.listPorts = [path] { return readPortsFile(path); };
    }
    // Where the named widgets are drawn, for the test driver to click (KORVEL_E2E_WIDGETS_FILE).
    if (const char* file = std::getenv("KORVEL_E2E_WIDGETS_FILE"))
        enableWidgetProbe(file);
    if (const char* file = std::getenv("KORVEL_E2E_STATUS_FILE")) {
        statusFile = std::fopen(file, "ab");
        if (statusFile != nullptr)
            setStatusListener(recordStatus);
    }
    endProcess(runKorvel(options));
}

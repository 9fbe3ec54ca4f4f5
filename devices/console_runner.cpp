// Console process runner on the shared child process.
#include "devices/console_runner.hpp"

#include <stdexcept>

namespace {

constexpr std::size_t kChunkSize = 4095;

}  // namespace

std::string runConsoleCommand(const CommandLine& command, const ChildEnvironment& environment,
                              std::chrono::milliseconds exitWait) {
    ChildProcess child;
    switch (child.start(command, environment)) {
    case ChildStartError::None:
        break;
    case ChildStartError::Pipe:
        throw std::runtime_error("Failed to create pipe");
    case ChildStartError::Process:
        throw std::runtime_error("Failed to create process");
    }

    std::string output;
    char buffer[kChunkSize + 1];
    for (;;) {
        const std::size_t count = child.read(buffer, kChunkSize);
        if (count == 0)
            break;  // end of output, or a broken pipe once the child has gone
        output.append(buffer, count);
    }
    child.closeOutput();
    // A child still running after this is left alone; only its text matters here.
    child.waitFor(exitWait);
    return output;
}

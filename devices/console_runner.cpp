// Console process runner on the shared child process.
#include "devices/console_runner.hpp"

#include <algorithm>

namespace {

constexpr std::size_t kChunkSize = 4095;

// Keeps a child attached to its ConsoleCancel while it lives, on every path out.
class Attachment {
public:
    Attachment(ConsoleCancel* cancel, ChildProcess& child) : cancel(cancel), child(child) {
        if (cancel)
            cancel->attach(child);
    }
    ~Attachment() {
        if (cancel)
            cancel->detach(child);
    }
    Attachment(const Attachment&) = delete;
    Attachment& operator=(const Attachment&) = delete;

private:
    ConsoleCancel* cancel;
    ChildProcess& child;
};

}  // namespace

void ConsoleCancel::cancel() {
    std::lock_guard<std::mutex> guard(lock);
    cancelled = true;
    for (ChildProcess* child : children)
        child->kill();
}

bool ConsoleCancel::isCancelled() const {
    std::lock_guard<std::mutex> guard(lock);
    return cancelled;
}

void ConsoleCancel::attach(ChildProcess& child) {
    std::lock_guard<std::mutex> guard(lock);
    children.push_back(&child);
    if (cancelled)
        child.kill();
}

void ConsoleCancel::detach(ChildProcess& child) {
    std::lock_guard<std::mutex> guard(lock);
    children.erase(std::remove(children.begin(), children.end(), &child), children.end());
}

std::string runConsoleCommand(const CommandLine& command, const ChildEnvironment& environment,
                              std::chrono::milliseconds exitWait, ConsoleCancel* cancel) {
    ChildProcess child;
    switch (child.start(command, environment)) {
    case ChildStartError::None:
        break;
    case ChildStartError::Pipe:
        throw std::runtime_error("Failed to create pipe");
    case ChildStartError::Process:
        throw std::runtime_error("Failed to create process");
    }
    const Attachment attachment(cancel, child);

    std::string output;
    char buffer[kChunkSize + 1];
    for (;;) {
        const std::size_t count = child.read(buffer, kChunkSize);
        if (count == 0)
            break;  // end of output, a broken pipe once the child has gone, or a kill
        output.append(buffer, count);
    }
    child.closeOutput();
    if (!child.waitFor(exitWait))
        child.kill();  // only its text mattered; a child left running would stay a zombie once it ends
    child.wait();
    if (cancel && cancel->isCancelled())
        throw ConsoleCancelled();
    return output;
}

// fake-esptool in tests: installation and the files it records.
#include "tests/support/fake_esptool_support.hpp"

#include <sstream>
#include <thread>
#include <stdexcept>

#include "platform/system_names.hpp"
#include "tests/support/test_support.hpp"

namespace testing_support {
namespace {

// Invocations are blocks of lines, each block ended by an empty line.
std::vector<std::vector<std::string>> readBlocks(const std::filesystem::path& path) {
    // A missing file means the fake never ran and gives no blocks. Only blocks closed by an empty
    // line count, so "a\nb\n\nc\n" gives one block {a, b} and the unterminated "c" is dropped.
    std::vector<std::vector<std::string>> blocks;
    if (!std::filesystem::exists(path))
        return blocks;
    std::istringstream in(readFile(path));
    std::vector<std::string> block;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) {
            blocks.push_back(block);
            block.clear();
        } else {
            block.push_back(line);
        }
    }
    return blocks;
}

}  // namespace

// Creates the folder first, then copies the fake built at KORVEL_FAKE_ESPTOOL_PATH under the
// flasher's file name for this platform, overwriting an earlier copy, and writes the scenario
// beside it.
std::filesystem::path installFakeEsptool(const std::filesystem::path& toolsDir, const std::string& scenario) {
    std::filesystem::create_directories(toolsDir);
    const std::filesystem::path target = toolsDir / esptoolFileName();
    std::filesystem::copy_file(KORVEL_FAKE_ESPTOOL_PATH, target, std::filesystem::copy_options::overwrite_existing);
    writeFakeScenario(toolsDir, scenario);
    return target;
}

void writeFakeScenario(const std::filesystem::path& toolsDir, const std::string& scenario) {
    writeFile(toolsDir / "scenario.txt", scenario);
}

std::vector<std::vector<std::string>> readFakeArgs(const std::filesystem::path& toolsDir) {
    return readBlocks(toolsDir / "args.txt");
}

std::vector<FakeEnvironment> readFakeEnv(const std::filesystem::path& toolsDir) {
    std::vector<FakeEnvironment> result;
    // Each block holds one invocation's NAME=value lines. The value "<unset>" marks a missing
    // variable, lines for other names are skipped and CWD is kept as written. Example:
    // NO_COLOR=<unset> and TERM=xterm give an empty noColor and term "xterm".
    for (const auto& block : readBlocks(toolsDir / "env.txt")) {
        FakeEnvironment environment;
        for (const std::string& line : block) {
            // Splitting at the first '=' lets a value hold '=' itself; a line without any '='
            // throws.
            const std::size_t equals = line.find('=');
            if (equals == std::string::npos)
                throw std::runtime_error("unexpected env.txt line: " + line);
            const std::string name = line.substr(0, equals);
            const std::string value = line.substr(equals + 1);
            const std::optional<std::string> present =
                value == "<unset>" ? std::nullopt : std::optional<std::string>(value);
            if (name == "NO_COLOR")
                environment.noColor = present;
            else if (name == "TERM")
                environment.term = present;
            else if (name == "CWD")
                environment.currentDir = value;
        }
        result.push_back(environment);
    }
    return result;
}

std::optional<long long> waitForFakePid(const std::filesystem::path& toolsDir, const std::string& name,
                                        std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const std::filesystem::path file = toolsDir / name;
    // Polls every 5 ms until the pid file exists or the deadline has passed. The error_code form
    // of exists makes a failed check count as not there yet, while stoll throws when the file
    // holds no number.
    for (;;) {
        std::error_code missing;
        if (std::filesystem::exists(file, missing))
            return std::stoll(readFile(file));
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace testing_support

// Installing fake-esptool in a test's tools folder and reading what it recorded there.
// The scenario format is described at the top of tests/fake_esptool/fake_esptool.cpp.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

// Copies the built fake into `toolsDir` (created when missing) under esptoolFileName(), writes
// `scenario` to scenario.txt beside it and returns the copy's path.
std::filesystem::path installFakeEsptool(const std::filesystem::path& toolsDir, const std::string& scenario);

// Replaces the scenario of an installed fake.
void writeFakeScenario(const std::filesystem::path& toolsDir, const std::string& scenario);

// The arguments (without the program) of every invocation so far, in order.
std::vector<std::vector<std::string>> readFakeArgs(const std::filesystem::path& toolsDir);

// The environment each invocation saw; an empty optional is a missing variable.
struct FakeEnvironment {
    std::optional<std::string> noColor;
    std::optional<std::string> term;
    std::string currentDir;
};
std::vector<FakeEnvironment> readFakeEnv(const std::filesystem::path& toolsDir);

// The process id a fake wrote with "pidfile <name>", once the file is there (polled up to
// `limit`); nothing when it never appeared.
std::optional<long long> waitForFakePid(const std::filesystem::path& toolsDir, const std::string& name,
                                        std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace testing_support

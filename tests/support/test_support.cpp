// Temporary folders and the status recorder for tests.
#include "tests/support/test_support.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

#include "state/app_state.hpp"

namespace testing_support {
namespace {

// The one list that record fills while a StatusRecorder is listening; since it is shared, only one
// recorder can be used at a time.
std::mutex recordedMutex;
std::vector<std::string> recorded;

void record(const std::string& message) {
    std::lock_guard<std::mutex> lock(recordedMutex);
    recorded.push_back(message);
}

}  // namespace

// Each name joins a random number with a process-wide counter. create_directory returns false when
// the name already exists, so up to 100 names are tried before throwing, and the stored root is
// canonical, with links resolved.
TempDir::TempDir() {
    static std::atomic<unsigned> counter{0};
    std::random_device device;
    const auto base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        const auto candidate = base / ("korvel-test-" + std::to_string(device()) + "-" +
                                       std::to_string(counter++));
        if (std::filesystem::create_directory(candidate)) {
            root = std::filesystem::canonical(candidate);
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary directory");
}

// Errors are swallowed so that cleanup never throws from a destructor.
TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
}

// Saves the current folder before changing it; the destructor goes back to it and ignores any
// failure.
ScopedCurrentDir::ScopedCurrentDir(const std::filesystem::path& dir)
    : previous(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
}

ScopedCurrentDir::~ScopedCurrentDir() {
    std::error_code ignored;
    std::filesystem::current_path(previous, ignored);
}

// Clears messages left by an earlier recorder before installing the listener, so messages() holds
// only what arrives from here on.
StatusRecorder::StatusRecorder() {
    clear();
    setStatusListener(&record);
}

StatusRecorder::~StatusRecorder() {
    setStatusListener(nullptr);
}

std::vector<std::string> StatusRecorder::messages() const {
    std::lock_guard<std::mutex> lock(recordedMutex);
    return recorded;
}

bool StatusRecorder::contains(const std::string& message) const {
    const auto all = messages();
    return std::find(all.begin(), all.end(), message) != all.end();
}

void StatusRecorder::clear() {
    std::lock_guard<std::mutex> lock(recordedMutex);
    recorded.clear();
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    // Binary mode returns the bytes unchanged, with no newline translation.
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Truncates any earlier content. The stream state is tested after the write, so both a path that
// cannot be opened and a failed write throw.
void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

}  // namespace testing_support

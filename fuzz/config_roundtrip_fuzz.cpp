// Any bytes as "config.json": once read and saved, the file is a fixed point. Reading the saved
// file and saving again gives the same bytes and the same settings and records.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "config/app_config.hpp"
#include "fuzz/fuzz_check.hpp"

namespace {

// Temporary directory made once per process by LLVMFuzzerInitialize; every input writes and reads
// its "config.json" there.
std::filesystem::path scratch;

// The settings one load leaves behind, compared between the two rounds of one input.
struct Snapshot {
    bool autoBurn = false;
    std::string prefix;
    std::vector<BurnRecord> records;
};

// Compares the six record fields one record at a time, so lists of different length or in a
// different order count as different.
bool sameRecords(const std::vector<BurnRecord>& a, const std::vector<BurnRecord>& b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].timestamp != b[i].timestamp || a[i].port != b[i].port || a[i].mac != b[i].mac ||
            a[i].chipType != b[i].chipType || a[i].success != b[i].success ||
            a[i].message != b[i].message)
            return false;
    }
    return true;
}

// The state a fresh start has: loading only changes what the file names.
void resetSettings() {
    // Without this reset, settings loaded from the previous input would survive a file that names
    // none of them, and the state would no longer depend on this file alone.
    AppConfig::autoBurn = false;
    AppConfig::setBluetoothPrefix(AppConfig::kDefaultBluetoothPrefix);
    // The records are cleared under recordsMutex, the same lock snapshot takes to copy them.
    std::lock_guard<std::mutex> lock(AppConfig::recordsMutex);
    AppConfig::records.clear();
}

Snapshot snapshot() {
    Snapshot s;
    s.autoBurn = AppConfig::autoBurn;
    s.prefix = AppConfig::getBluetoothPrefix();
    std::lock_guard<std::mutex> lock(AppConfig::recordsMutex);
    s.records = AppConfig::records;
    return s;
}

void writeConfig(const std::string& bytes) {
    // Each input replaces the whole file, so no tail of a longer earlier input is left behind it.
    std::ofstream out(scratch / "config.json", std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string readConfig() {
    std::ifstream in(scratch / "config.json", std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Load, save; the file and the state afterwards.
std::string loadAndSave(Snapshot& state) {
    // The order matters: the reset makes the state depend only on the file, and the file read back
    // after saveConfig is exactly what the second round will load.
    resetSettings();
    loadConfig();
    saveConfig();
    state = snapshot();
    return readConfig();
}

void removeScratch() {
    std::error_code ignored;
    std::filesystem::remove_all(scratch, ignored);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::string pattern = (std::filesystem::temp_directory_path() / "korvel-config-fuzz-XXXXXX").string();
    // mkdtemp fills in the trailing XXXXXX in place and creates the directory; the target cannot
    // run without it, so a failure aborts.
    if (::mkdtemp(pattern.data()) == nullptr)
        std::abort();
    scratch = pattern;
    // The directory is removed, with errors ignored, when the process exits normally.
    std::atexit(removeScratch);
    setConfigDirectoryForTesting(scratch.string());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    writeConfig(std::string(reinterpret_cast<const char*>(data), size));
    Snapshot first;
    // The first round turns arbitrary bytes into a saved file; the second loads that file, so the
    // checks below require saving to reach a fixed point after one round.
    const std::string saved = loadAndSave(first);
    Snapshot second;
    const std::string savedAgain = loadAndSave(second);
    FUZZ_CHECK(saved == savedAgain);
    FUZZ_CHECK(first.autoBurn == second.autoBurn);
    FUZZ_CHECK(first.prefix == second.prefix);
    FUZZ_CHECK(sameRecords(first.records, second.records));
    FUZZ_CHECK(first.records.size() <= AppConfig::kMaxRecords);
    // The saved bytes must be exactly what serializeConfig makes of the loaded state, so nothing
    // else from the input reaches the file.
    FUZZ_CHECK(saved == serializeConfig(first.autoBurn, first.prefix, first.records));
    return 0;
}

// Speed of NVS image generation in process: the device configuration image and a 2000-entry
// mixed image at 1 MiB (bench/data/mixed_2000.csv, the same input used to time korvel-nvs).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "nvs/device_config_image.hpp"
#include "nvs/nvs_csv_input.hpp"
#include "nvs/nvs_partition_generator.hpp"

namespace {

// A scratch folder for the image files, removed at the end of the benchmark.
class ScratchDir {
public:
    ScratchDir() {
        std::random_device random;
        root = std::filesystem::temp_directory_path() /
               ("korvel-bench-" + std::to_string(random()));
        std::filesystem::create_directories(root);
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
    std::filesystem::path root;
};

std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void BM_DeviceConfigImage(benchmark::State& state) {
    ScratchDir scratch;
    const std::string output = (scratch.root / "tmpdata.bin").string();
    for (auto _ : state) {
        if (!generateDeviceConfigImage(output, "0x5000", ""))
            state.SkipWithError("generation failed");
    }
}
BENCHMARK(BM_DeviceConfigImage)->Unit(benchmark::kMicrosecond);

// Each iteration reads the CSV text (already in memory), writes the rows into a new image and
// saves it: korvel-nvs without process start-up and file reading.
void BM_MixedImage2000Entries(benchmark::State& state) {
    ScratchDir scratch;
    const std::string output = (scratch.root / "mixed.bin").string();
    const std::string csv =
        readText(std::filesystem::path(KORVEL_BENCH_DATA_DIR) / "mixed_2000.csv");
    const std::uint64_t budget = parsePartitionSize("0x100000");
    for (auto _ : state) {
        NvsPartitionGenerator generator(output, budget);
        writeNvsCsv(generator, csv);
        if (!generator.finish())
            state.SkipWithError("save failed");
    }
    state.SetItemsProcessed(state.iterations() * 2000);
}
BENCHMARK(BM_MixedImage2000Entries)->Unit(benchmark::kMicrosecond);

// The same without the file: the output directory does not exist, so the finished image is
// built in memory and the save fails at once.
void BM_MixedImage2000EntriesInMemory(benchmark::State& state) {
    ScratchDir scratch;
    const std::string output = (scratch.root / "missing" / "mixed.bin").string();
    const std::string csv =
        readText(std::filesystem::path(KORVEL_BENCH_DATA_DIR) / "mixed_2000.csv");
    const std::uint64_t budget = parsePartitionSize("0x100000");
    for (auto _ : state) {
        NvsPartitionGenerator generator(output, budget);
        writeNvsCsv(generator, csv);
        benchmark::DoNotOptimize(generator.finish());
    }
    state.SetItemsProcessed(state.iterations() * 2000);
}
BENCHMARK(BM_MixedImage2000EntriesInMemory)->Unit(benchmark::kMicrosecond);

// Only the finishing: 255 empty pages and the reserved page, built in memory.
void BM_EmptyImage1MiBInMemory(benchmark::State& state) {
    ScratchDir scratch;
    const std::string output = (scratch.root / "missing" / "empty.bin").string();
    const std::uint64_t budget = parsePartitionSize("0x100000");
    for (auto _ : state) {
        NvsPartitionGenerator generator(output, budget);
        benchmark::DoNotOptimize(generator.finish());
    }
}
BENCHMARK(BM_EmptyImage1MiBInMemory)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    // The status line is not shown here; generateDeviceConfigImage still reports to it.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

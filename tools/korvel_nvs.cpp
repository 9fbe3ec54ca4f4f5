// korvel-nvs: builds an NVS partition image from the CSV input of ESP-IDF's generator.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "nvs/binary_file.hpp"
#include "nvs/nvs_csv_input.hpp"
#include "nvs/nvs_partition_generator.hpp"
#include "platform/text_encoding.hpp"

namespace {

constexpr const char kUsage[] =
    "Usage: korvel-nvs generate INPUT.csv OUTPUT.bin SIZE [--version 1|2]\n"
    "       korvel-nvs --help\n"
    "\n"
    "Builds an NVS partition image from a CSV file with the header key,type,encoding,value.\n"
    "  namespace rows    name,namespace,,  selects (first time: creates) a namespace\n"
    "  data rows         key,data,ENCODING,VALUE\n"
    "  file rows         key,file,ENCODING,PATH  (PATH relative to the working directory)\n"
    "  encodings         u8 i8 u16 i16 u32 i32 u64 i64 string binary hex2bin base64\n"
    "  SIZE              partition size, hexadecimal with 0x (0x5000) or decimal (20480);\n"
    "                    a multiple of 4096, at least 0x3000, at most 0x2000000\n"
    "  --version 2       multi-page blobs (default); --version 1: single-piece blobs\n"
    "\n"
    "Exit status 0 when the image was written, 1 on any error (nothing is written then).\n";

int fail(const std::string& message) {
    std::fprintf(stderr, "korvel-nvs: %s\n", message.c_str());
    return 1;
}

std::filesystem::path utf8Path(const std::string& utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

// A name beside the output that no other run picks, so the output appears only when complete.
// The clock and a stack address (placed at random per process) keep concurrent runs apart.
std::string temporaryPathFor(const std::string& output) {
    int marker = 0;
    const auto now = static_cast<std::uint64_t>(
        std::chrono::high_resolution_clock::now().time_since_epoch().count());
    const auto mixed = now ^ (static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&marker)) << 20);
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".tmp-%016llx", static_cast<unsigned long long>(mixed));
    return output + suffix;
}

struct Arguments {
    std::string input;
    std::string output;
    std::string size;
    std::uint8_t version = nvs::kVersion2;
};

// Returns false with `error` set for a command line that can't be used.
bool parseArguments(const std::vector<std::string>& args, Arguments& parsed, std::string& error) {
    if (args.empty() || args[0] != "generate") {
        error = args.empty() ? "missing command (try --help)"
                             : "unknown command `" + args[0] + "` (try --help)";
        return false;
    }
    std::vector<std::string> positional;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        std::string versionText;
        if (arg == "--version") {
            if (i + 1 == args.size()) {
                error = "--version needs a value: 1 or 2";
                return false;
            }
            versionText = args[++i];
        } else if (arg.rfind("--version=", 0) == 0) {
            versionText = arg.substr(10);
        } else if (arg.size() > 1 && arg[0] == '-' && arg != "-") {
            error = "unknown option `" + arg + "` (try --help)";
            return false;
        } else {
            positional.push_back(arg);
            continue;
        }
        if (versionText == "1") {
            parsed.version = nvs::kVersion1;
        } else if (versionText == "2") {
            parsed.version = nvs::kVersion2;
        } else {
            error = "invalid --version `" + versionText + "`: 1 or 2";
            return false;
        }
    }
    if (positional.size() != 3) {
        error = "generate needs INPUT.csv OUTPUT.bin SIZE (try --help)";
        return false;
    }
    parsed.input = positional[0];
    parsed.output = positional[1];
    parsed.size = positional[2];
    return true;
}

// "0x" or "0X" and hex digits, or decimal digits, and nothing else: the library's reading
// stops at the first stray character, so "0x5000zz" would pass and " 0x5000" would read as 0.
bool isSizeText(const std::string& text) {
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::size_t digits = hex ? 2 : 0;
    if (text.size() == digits)
        return false;
    for (std::size_t i = digits; i < text.size(); ++i) {
        const char c = text[i];
        const bool decimal = c >= '0' && c <= '9';
        if (!decimal && !(hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))))
            return false;
    }
    return true;
}

int generate(const Arguments& args) {
    std::uint64_t budget = 0;
    std::string text;
    if (!isSizeText(args.size)) {
        return fail("invalid SIZE `" + args.size +
                    "`: hexadecimal with 0x (0x5000) or decimal (20480), nothing else");
    }
    try {
        budget = parsePartitionSize(args.size);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    if (!readBinaryFile(args.input, text))
        return fail("cannot read input file `" + args.input + "`");

    const std::string temporary = temporaryPathFor(args.output);
    std::string error;
    try {
        // The generator writes its file also when it is destroyed after an error; that file is
        // the temporary one, removed below.
        NvsPartitionGenerator generator(temporary, budget, args.version);
        writeNvsCsv(generator, text);
        if (!generator.finish())
            error = "cannot write output file `" + args.output + "`";
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (error.empty()) {
        std::error_code renameError;
        std::filesystem::rename(utf8Path(temporary), utf8Path(args.output), renameError);
        if (renameError)
            error = "cannot write output file `" + args.output + "`: " + renameError.message();
    }
    if (!error.empty()) {
        std::error_code ignored;
        std::filesystem::remove(utf8Path(temporary), ignored);
        return fail(error);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        // Arguments arrive in the system's narrow code page; the program works in UTF-8.
        args.push_back(nativeToUtf8(argv[i]));
    }
    for (const std::string& arg : args) {
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
    }
    Arguments parsed;
    std::string error;
    if (!parseArguments(args, parsed, error)) {
        if (args.empty())
            std::fputs(kUsage, stderr);
        return fail(error);
    }
    return generate(parsed);
}

// korvel-nvs as a whole process: the reference images, exit codes, messages, and no output file
// after an error.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/child_process.hpp"
#include "tests/nvs/nvs_test_cases.hpp"
#include "tests/support/test_support.hpp"

namespace {

using nvs_test::readBytes;
using testing_support::ScopedCurrentDir;
using testing_support::TempDir;
using testing_support::writeFile;

// exitCode stays 0 until the child's exit code fills it; 0xFFFF marks a child that could not be
// started.
struct RunResult {
    std::uint32_t exitCode = 0;
    std::string output;  // standard output and standard error together
};

// Runs korvel-nvs in the current working directory.
RunResult runTool(const std::vector<std::string>& args) {
    CommandLine command{{KORVEL_NVS_PATH, true}};
    for (const std::string& arg : args)
        command.push_back({arg, true});
    ChildProcess child;
    std::string systemMessage;
    RunResult result;
    // On failure the system's reason is printed with the failed expectation, and the result
    // carries 0xFFFF so the caller's exit-code check fails too.
    const ChildStartError started = child.start(command, {}, &systemMessage);
    EXPECT_EQ(started, ChildStartError::None) << systemMessage;
    if (started != ChildStartError::None) {
        result.exitCode = 0xFFFF;
        return result;
    }
    char buffer[4096];
    // Collects everything the child writes until read returns 0, and only then waits for the exit
    // code.
    for (std::size_t n; (n = child.read(buffer, sizeof buffer)) > 0;)
        result.output.append(buffer, n);
    result.exitCode = child.wait();
    return result;
}

// Sorted names of a folder's direct entries, so a test can compare the whole folder and notice any
// leftover output or temporary file.
std::vector<std::string> fileNames(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class ReferenceImage : public testing::TestWithParam<nvs_test::GoldenCase> {};

TEST_P(ReferenceImage, ToolWritesTheReferenceBytes) {
    const nvs_test::GoldenCase& c = GetParam();
    TempDir out;
    // `file` rows are relative to the working directory, which the child inherits.
    ScopedCurrentDir cwd(nvs_test::dataDir());
    std::vector<std::string> args = {"generate", c.name + ".csv",
                                     nvs_test::pathText(out / "image.bin"), c.size};
    // Version 1 cases pass --version 1; version 2 cases whose name ends in 'c' pass --version 2
    // explicitly and the others rely on the default, so both forms are tested.
    if (c.version == 1) {
        args.insert(args.end(), {"--version", "1"});
    } else if (c.name.back() == 'c') {
        args.insert(args.end(), {"--version", "2"});  // the default, also spelled out
    }
    const RunResult result = runTool(args);
    EXPECT_EQ(result.exitCode, 0u) << result.output;
    EXPECT_EQ(result.output, "");
    EXPECT_TRUE(nvs_test::sameImage(readBytes(nvs_test::dataDir() / (c.name + ".bin")),
                                    readBytes(out / "image.bin")));
    EXPECT_EQ(fileNames(out.path()), std::vector<std::string>{"image.bin"});
}

// Creates one test per case that loadGoldenCases returns, each named by goldenCaseName.
INSTANTIATE_TEST_SUITE_P(NvsCases, ReferenceImage, testing::ValuesIn(nvs_test::loadGoldenCases()),
                         nvs_test::goldenCaseName);

TEST(KorvelNvs, ErrorsExitWithOneAndLeaveNoFile) {
    const std::string header = "key,type,encoding,value\nns,namespace,,\n";
    std::string manyEntries = header;
    // The 260 u8 entries are expected not to fit in a 0x3000 partition, which gives the
    // insufficient-size case.
    for (int i = 0; i < 260; ++i)
        manyEntries += "k" + std::to_string(i) + ",data,u8,1\n";
    // Worked sizes: 0x5001 is 20481, not a multiple of 4096; 0x2000 is under the 0x3000 minimum;
    // the 16-character key is over 15; 4000 string characters plus the terminating zero make the
    // 4001 the message reports.
    const struct {
        const char* name;
        std::string csv;
        std::vector<std::string> extraArgs;  // after generate input.csv out.bin
        std::string message;
    } cases[] = {
        {"not a multiple", header, {"0x5001"},
         "Invalid size: Size of partition must be multiple of 4096"},
        {"too small", header, {"0x2000"},
         "Invalid size: Minimum NVS partition size needed is 0x3000 bytes."},
        {"too big", header, {"0x2001000"}, "Invalid size: Maximum NVS partition size"},
        {"long key", header + "abcdefghijklmnop,data,u8,1\n", {"0x3000"},
         "Line 3: Key length should be <= 15 characters"},
        {"encoding", header + "k,data,float,1\n", {"0x3000"}, "Unsupported encoding: float"},
        {"hex2bin", header + "k,data,hex2bin,abc\n", {"0x3000"},
         "Invalid data length for hex2bin. Should be multiple of 2."},
        {"base64", header + "k,data,base64,abc\n", {"0x3000"}, "Invalid base64 value"},
        {"number", header + "k,data,u8,x\n", {"0x3000"}, "Invalid number `x` for encoding u8"},
        {"limit", header + "big,data,string," + std::string(4000, 's') + "\n", {"0x3000"},
         "Size (4001) exceeds max allowed length `4000` bytes for key `big`."},
        {"page full", header + "s,data,string," + std::string(3968, 's') + "\n", {"0x5000"},
         "Page is full"},
        {"insufficient", manyEntries, {"0x3000"},
         "Size parameter is less than the size of data. Please increase size."},
        {"blob split", header + "b,data,binary," + std::string(9000, 'b') + "\n", {"0x3000"},
         "Size parameter is less than the size of data. Please increase size."},
        {"missing file", header + "k,file,binary,nothing.bin\n", {"0x3000"},
         "cannot read file `nothing.bin`"},
        {"csv", "key,type,value\n", {"0x3000"}, "header has no column `encoding`"},
        {"version", header, {"0x3000", "--version", "3"}, "invalid --version `3`"},
        {"option", header, {"0x3000", "--fast"}, "unknown option `--fast`"},
        {"arguments", header, {}, "generate needs INPUT.csv OUTPUT.bin SIZE"},
    };
    // Each case runs in its own temporary folder as the working directory, so the relative names
    // resolve there and files left by one case cannot affect the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ScopedCurrentDir cwd(dir.path());
        writeFile(dir / "input.csv", c.csv);
        std::vector<std::string> args = {"generate", "input.csv", "out.bin"};
        args.insert(args.end(), c.extraArgs.begin(), c.extraArgs.end());
        const RunResult result = runTool(args);
        EXPECT_EQ(result.exitCode, 1u);
        EXPECT_NE(result.output.find(c.message), std::string::npos) << result.output;
        // Each message must end with a newline.
        EXPECT_EQ(result.output.back(), '\n');
        // Neither the output nor its temporary is left behind.
        EXPECT_EQ(fileNames(dir.path()), std::vector<std::string>{"input.csv"});
    }
}

// Each size has trailing junk, whitespace, a sign, no digits after the prefix or a suffix, and
// must be refused as a whole and quoted. "0x5000zz" read as a prefix would be 0x5000 and succeed,
// and "0x" read as zero would fail the minimum check, so the absence of "Minimum" shows that no
// partial number was taken.
TEST(KorvelNvs, SizeMustBeANumberAndNothingElse) {
    for (const char* size : {"0x5000zz", "20480 abc", " 0x5000", "0x5000 ", "0x", "0X", "",
                             "+20480", "0x-5000", "0x 5000", "20480.0", "5000h"}) {
        SCOPED_TRACE(std::string("`") + size + "`");
        TempDir dir;
        ScopedCurrentDir cwd(dir.path());
        writeFile(dir / "input.csv", readBytes(nvs_test::dataDir() / "devcfg_pre.csv"));
        const RunResult result = runTool({"generate", "input.csv", "out.bin", size});
        EXPECT_EQ(result.exitCode, 1u);
        EXPECT_NE(result.output.find(std::string("invalid SIZE `") + size + "`"),
                  std::string::npos)
            << result.output;
        EXPECT_EQ(result.output.find("Minimum"), std::string::npos) << result.output;
        EXPECT_EQ(fileNames(dir.path()), std::vector<std::string>{"input.csv"});
    }
    // Upper-case hex digits and prefix are numbers like any other.
    TempDir dir;
    // 0X5000 is 20480, a valid size, so the run must succeed and produce devcfg_pre.bin.
    ScopedCurrentDir cwd(dir.path());
    writeFile(dir / "input.csv", readBytes(nvs_test::dataDir() / "devcfg_pre.csv"));
    const RunResult upper = runTool({"generate", "input.csv", "out.bin", "0X5000"});
    EXPECT_EQ(upper.exitCode, 0u) << upper.output;
    EXPECT_TRUE(nvs_test::sameImage(readBytes(nvs_test::dataDir() / "devcfg_pre.bin"),
                                    readBytes(dir / "out.bin")));
}

// The board reads a name up to its first zero byte: "app" and "app\0" are one name.
TEST(KorvelNvs, NamesHoldingAZeroByteAreRejectedWithTheirLine) {
    using namespace std::string_literals;
    const struct {
        const char* name;
        std::string csv;
        const char* message;
    } cases[] = {
        {"namespace", "key,type,encoding,value\napp,namespace,,\napp\0,namespace,,\n"s,
         "Line 3: Key `app` holds a zero byte"},
        {"namespace first", "key,type,encoding,value\n\"a\0pp\",namespace,,\n"s,
         "Line 2: Key `a` holds a zero byte"},
        {"key", "key,type,encoding,value\nns,namespace,,\nk,data,u8,1\n\n\"k\0\",data,u8,2\n"s,
         "Line 5: Key `k` holds a zero byte"},
        {"string key", "key,type,encoding,value\nns,namespace,,\nk\0x,data,string,v\n"s,
         "Line 3: Key `k` holds a zero byte"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ScopedCurrentDir cwd(dir.path());
        writeFile(dir / "input.csv", c.csv);
        const RunResult result = runTool({"generate", "input.csv", "out.bin", "0x3000"});
        EXPECT_EQ(result.exitCode, 1u);
        EXPECT_NE(result.output.find(c.message), std::string::npos) << result.output;
        EXPECT_EQ(fileNames(dir.path()), std::vector<std::string>{"input.csv"});
    }
}

// A failed run must leave an existing out.bin with its old bytes and add no file next to it.
TEST(KorvelNvs, AnErrorLeavesAnEarlierOutputAlone) {
    TempDir dir;
    ScopedCurrentDir cwd(dir.path());
    writeFile(dir / "input.csv", "key,type,encoding,value\nns,namespace,,\nk,data,u8,x\n");
    writeFile(dir / "out.bin", "earlier image");
    const RunResult result = runTool({"generate", "input.csv", "out.bin", "0x3000"});
    EXPECT_EQ(result.exitCode, 1u);
    EXPECT_EQ(readBytes(dir / "out.bin"), "earlier image");
    EXPECT_EQ(fileNames(dir.path()), (std::vector<std::string>{"input.csv", "out.bin"}));
}

// 20480 written in decimal equals 0x5000; the old out.bin is replaced by the reference image and
// no other file remains.
TEST(KorvelNvs, SuccessReplacesAnEarlierOutput) {
    TempDir dir;
    ScopedCurrentDir cwd(dir.path());
    writeFile(dir / "input.csv", readBytes(nvs_test::dataDir() / "devcfg_pre.csv"));
    writeFile(dir / "out.bin", "earlier image");
    const RunResult result = runTool({"generate", "input.csv", "out.bin", "20480"});
    EXPECT_EQ(result.exitCode, 0u) << result.output;
    EXPECT_TRUE(nvs_test::sameImage(readBytes(nvs_test::dataDir() / "devcfg_pre.bin"),
                                    readBytes(dir / "out.bin")));
    EXPECT_EQ(fileNames(dir.path()), (std::vector<std::string>{"input.csv", "out.bin"}));
}

TEST(KorvelNvs, UnwritableOutputFails) {
    TempDir dir;
    ScopedCurrentDir cwd(dir.path());
    writeFile(dir / "input.csv", readBytes(nvs_test::dataDir() / "devcfg_pre.csv"));
    // The parent folder "no" does not exist, so the output cannot be created.
    const RunResult missing = runTool({"generate", "input.csv", "no/out.bin", "0x5000"});
    EXPECT_EQ(missing.exitCode, 1u);
    EXPECT_NE(missing.output.find("cannot write output file `no/out.bin`"), std::string::npos)
        << missing.output;

    std::filesystem::create_directory(dir / "taken");
    writeFile(dir / "taken" / "keep.txt", "x");
    // An existing folder under the output name must fail without touching the folder or what it
    // holds.
    const RunResult directory = runTool({"generate", "input.csv", "taken", "0x5000"});
    EXPECT_EQ(directory.exitCode, 1u);
    EXPECT_NE(directory.output.find("cannot write output file `taken`"), std::string::npos)
        << directory.output;
    EXPECT_EQ(fileNames(dir.path()), (std::vector<std::string>{"input.csv", "taken"}));
    EXPECT_EQ(fileNames(dir / "taken"), std::vector<std::string>{"keep.txt"});
}

// A missing input and a folder given as input both fail with exit 1, and neither run creates an
// output file.
TEST(KorvelNvs, MissingInputFails) {
    TempDir dir;
    ScopedCurrentDir cwd(dir.path());
    const RunResult result = runTool({"generate", "none.csv", "out.bin", "0x5000"});
    EXPECT_EQ(result.exitCode, 1u);
    EXPECT_NE(result.output.find("cannot read input file `none.csv`"), std::string::npos)
        << result.output;
    EXPECT_TRUE(fileNames(dir.path()).empty());

    std::filesystem::create_directory(dir / "folder");
    const RunResult folder = runTool({"generate", "folder", "out.bin", "0x5000"});
    EXPECT_EQ(folder.exitCode, 1u);
    EXPECT_NE(folder.output.find("cannot read input file `folder`"), std::string::npos)
        << folder.output;
    EXPECT_EQ(fileNames(dir.path()), std::vector<std::string>{"folder"});
}

// Names are UTF-8 inside the program; on Windows they must reach the wide file functions intact.
TEST(KorvelNvs, NonAsciiFileNames) {
    TempDir dir;
    ScopedCurrentDir cwd(dir.path());
    // The input and payload are created through u8 path literals, while the tool receives the same
    // names as UTF-8 bytes in its arguments and in the file row; finding PAYLOAD in the
    // 0x3000-byte image shows the payload was read under its non-ASCII name.
    writeFile(dir.path() / std::filesystem::path(u8"entrée.csv"),
              "key,type,encoding,value\nns,namespace,,\nk,file,binary,valeur_\xC3\xA9.bin\n");
    writeFile(dir.path() / std::filesystem::path(u8"valeur_é.bin"), "PAYLOAD");
    const RunResult result = runTool({"generate", "entr\xC3\xA9" "e.csv", "sortie_\xC3\xA9.bin",
                                      "0x3000"});
    ASSERT_EQ(result.exitCode, 0u) << result.output;
    const std::string image = readBytes(dir.path() / std::filesystem::path(u8"sortie_é.bin"));
    EXPECT_EQ(image.size(), 0x3000u);
    EXPECT_NE(image.find("PAYLOAD"), std::string::npos);
}

TEST(KorvelNvs, HelpAndUsage) {
    const RunResult help = runTool({"--help"});
    EXPECT_EQ(help.exitCode, 0u);
    // rfind from position 0 returns 0 only when the output starts with the usage line.
    EXPECT_EQ(help.output.rfind("Usage: korvel-nvs generate INPUT.csv OUTPUT.bin SIZE", 0), 0u)
        << help.output;
    EXPECT_EQ(runTool({"generate", "--help"}).exitCode, 0u);

    // With no arguments, or with an unknown command, the tool must exit 1 and say why.
    const RunResult none = runTool({});
    EXPECT_EQ(none.exitCode, 1u);
    EXPECT_NE(none.output.find("Usage:"), std::string::npos);
    const RunResult unknown = runTool({"make"});
    EXPECT_EQ(unknown.exitCode, 1u);
    EXPECT_NE(unknown.output.find("unknown command `make`"), std::string::npos);
}

}  // namespace

// fake-esptool: stands in for the flasher in tests. Tests copy it into a tools folder under the
// flasher's file name and put "scenario.txt" beside it.
//
// scenario.txt, one command per line (lines that are empty or begin with '#' are skipped):
//   out <text>             write text to standard output, no line end added; escapes:
//                          \r \n \t \e (ESC) \\ \xHH
//   err <text>             the same to standard error
//   outfile <path>         copy a file's bytes unchanged to standard output (path relative to
//                          the scenario's folder), e.g. a captured flasher output
//   sleep <ms>             pause
//   wait-file <name> <ms>  pause until the file <name> exists beside the scenario, at most <ms>
//   exit <code>            end now with this exit code; the end of the file means exit 0
//   hang                   print nothing more and never exit (until killed)
//   close-output           close standard output and standard error (the reader sees the end
//                          while this process runs on)
//   pidfile <name>         write this process's id to the file <name> beside the scenario
//   spawn <args>           start another copy of this program with <args> (split at blanks),
//                          sharing standard output and standard error, and go on without
//                          waiting for it (like a launcher that starts the real program)
//   hold <path>            open the file (created when missing; path relative to the
//                          scenario's folder) the way a spreadsheet holds a CSV, until this
//                          process ends: on Windows nobody else may open it; on POSIX nothing
//                          enforces the hold
// Guards, in effect for the commands that follow them:
//   match <text>           only when the arguments, joined by single blanks, contain <text>
//   when-call <n> [<text>] only on the n-th invocation (1-based) that the folder has seen, or,
//                          with <text>, the n-th whose joined arguments contain <text>;
//                          <n> may be a range "2-3" or an open range "2-"
//   always                 drops the guards
// Guard lines in a row must all hold; a guard after a command starts a new set of guards.
// Every write is flushed at once, so each one reaches the pipe as its own chunk.
//
// Each invocation records itself beside the scenario (under a lock, so parallel runs don't mix):
//   count.txt  one line per invocation: its arguments joined by blanks (what when-call counts)
//   args.txt   the arguments after the program, one per line, then an empty line
//   env.txt    "NO_COLOR=<value>", "TERM=<value>" ("<unset>" when missing) and "CWD=<path>",
//              then an empty line
// A scenario line it cannot read ends it with exit code 99 and a message on standard error.
#include "tests/fake_esptool/fake_esptool_os.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int badScenarioExit = 99;

struct Guards {
    std::vector<std::string> matches;
    struct Call {
        long first = 0;
        long last = 0;  // -1: no upper end
        std::string text;
    };
    std::vector<Call> calls;
};

std::string readAll(const std::filesystem::path& path, bool* found = nullptr) {
    std::ifstream in(path, std::ios::binary);
    if (found)
        *found = static_cast<bool>(in);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void appendAll(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << bytes;
}

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    std::istringstream in(text);
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool decodeEscapes(const std::string& text, std::string& bytes) {
    bytes.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            bytes += text[i];
            continue;
        }
        if (++i >= text.size())
            return false;
        switch (text[i]) {
        case 'r': bytes += '\r'; break;
        case 'n': bytes += '\n'; break;
        case 't': bytes += '\t'; break;
        case 'e': bytes += '\x1b'; break;
        case '\\': bytes += '\\'; break;
        case 'x': {
            const int high = i + 1 < text.size() ? hexDigit(text[i + 1]) : -1;
            const int low = i + 2 < text.size() ? hexDigit(text[i + 2]) : -1;
            if (high < 0 || low < 0)
                return false;
            bytes += static_cast<char>(high * 16 + low);
            i += 2;
            break;
        }
        default:
            return false;
        }
    }
    return true;
}

void writeBytes(std::FILE* stream, const std::string& bytes) {
    if (!bytes.empty())
        std::fwrite(bytes.data(), 1, bytes.size(), stream);
    std::fflush(stream);
}

bool parseNumber(const std::string& text, long& value) {
    if (text.empty())
        return false;
    char* end = nullptr;
    value = std::strtol(text.c_str(), &end, 10);
    return end && *end == '\0';
}

bool parseRange(const std::string& text, long& first, long& last) {
    const std::size_t dash = text.find('-');
    if (dash == std::string::npos) {
        if (!parseNumber(text, first))
            return false;
        last = first;
        return true;
    }
    if (!parseNumber(text.substr(0, dash), first))
        return false;
    if (dash + 1 == text.size()) {
        last = -1;
        return true;
    }
    return parseNumber(text.substr(dash + 1), last);
}

// Records this invocation and returns everything count.txt holds afterwards.
std::vector<std::string> recordInvocation(const std::filesystem::path& folder, const std::vector<std::string>& args) {
    FolderLock lock(folder / "lock.txt");

    std::string joined;
    std::string argLines;
    for (const std::string& arg : args) {
        if (!joined.empty())
            joined += ' ';
        joined += arg;
        argLines += arg + '\n';
    }
    appendAll(folder / "count.txt", joined + '\n');
    appendAll(folder / "args.txt", argLines + '\n');

    std::string envLines;
    for (const char* name : {"NO_COLOR", "TERM"}) {
        const char* value = std::getenv(name);
        envLines += std::string(name) + '=' + (value ? value : "<unset>") + '\n';
    }
    std::error_code ignored;
    const std::u8string cwd = std::filesystem::current_path(ignored).u8string();
    envLines += "CWD=" + std::string(cwd.begin(), cwd.end()) + '\n';
    appendAll(folder / "env.txt", envLines + '\n');

    return splitLines(readAll(folder / "count.txt"));
}

bool guardsHold(const Guards& guards, const std::string& joined, const std::vector<std::string>& calls) {
    for (const std::string& text : guards.matches) {
        if (joined.find(text) == std::string::npos)
            return false;
    }
    for (const Guards::Call& call : guards.calls) {
        long number = 0;
        for (const std::string& line : calls) {
            if (line.find(call.text) != std::string::npos)
                ++number;
        }
        if (number < call.first || (call.last >= 0 && number > call.last))
            return false;
    }
    return true;
}

int fail(std::size_t lineNumber, const std::string& line) {
    writeBytes(stderr, "fake-esptool: cannot read scenario line " + std::to_string(lineNumber) + ": " + line + "\n");
    return badScenarioExit;
}

}  // namespace

int runFake(const std::vector<std::string>& args) {
    useBinaryStreams();
    const std::filesystem::path folder = ownExecutablePath().parent_path();
    std::string joined;
    for (const std::string& arg : args)
        joined += (joined.empty() ? "" : " ") + arg;

    const std::vector<std::string> calls = recordInvocation(folder, args);

    bool found = false;
    const std::string scenario = readAll(folder / "scenario.txt", &found);
    if (!found) {
        const std::u8string where = folder.u8string();
        writeBytes(stderr, "fake-esptool: no scenario.txt in " + std::string(where.begin(), where.end()) + "\n");
        return badScenarioExit;
    }

    Guards guards;
    bool lastWasGuard = false;
    std::size_t lineNumber = 0;
    for (const std::string& line : splitLines(scenario)) {
        ++lineNumber;
        if (line.empty() || line[0] == '#')
            continue;
        const std::size_t blank = line.find(' ');
        const std::string command = line.substr(0, blank);
        const std::string rest = blank == std::string::npos ? std::string() : line.substr(blank + 1);

        if (command == "match" || command == "when-call" || command == "always") {
            if (!lastWasGuard)
                guards = Guards();
            lastWasGuard = true;
            if (command == "match") {
                guards.matches.push_back(rest);
            } else if (command == "when-call") {
                Guards::Call call;
                const std::size_t split = rest.find(' ');
                if (!parseRange(rest.substr(0, split), call.first, call.last))
                    return fail(lineNumber, line);
                if (split != std::string::npos)
                    call.text = rest.substr(split + 1);
                guards.calls.push_back(call);
            }
            continue;
        }
        lastWasGuard = false;
        if (!guardsHold(guards, joined, calls))
            continue;

        if (command == "out" || command == "err") {
            std::string bytes;
            if (!decodeEscapes(rest, bytes))
                return fail(lineNumber, line);
            writeBytes(command == "out" ? stdout : stderr, bytes);
        } else if (command == "outfile") {
            bool exists = false;
            const std::string bytes = readAll(folder / rest, &exists);
            if (!exists)
                return fail(lineNumber, line);
            writeBytes(stdout, bytes);
        } else if (command == "sleep") {
            long ms = 0;
            if (!parseNumber(rest, ms))
                return fail(lineNumber, line);
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        } else if (command == "wait-file") {
            const std::size_t split = rest.find(' ');
            long ms = 0;
            if (split == std::string::npos || !parseNumber(rest.substr(split + 1), ms))
                return fail(lineNumber, line);
            const std::filesystem::path target = folder / rest.substr(0, split);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
            std::error_code ignored;
            while (!std::filesystem::exists(target, ignored) && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        } else if (command == "hang") {
            for (;;)
                std::this_thread::sleep_for(std::chrono::hours(1));
        } else if (command == "close-output") {
            closeStandardOutput();
        } else if (command == "pidfile") {
            if (rest.empty())
                return fail(lineNumber, line);
            const std::filesystem::path target = folder / rest;
            std::filesystem::path part = target;
            part += ".part";
            {
                std::ofstream out(part, std::ios::binary);
                out << currentProcessId() << '\n';
            }
            std::error_code ignored;
            std::filesystem::rename(part, target, ignored);  // readers never see half a number
        } else if (command == "spawn") {
            std::vector<std::string> childArgs;
            std::istringstream words(rest);
            for (std::string word; words >> word;)
                childArgs.push_back(word);
            if (!spawnSelf(childArgs))
                return fail(lineNumber, line);
        } else if (command == "hold") {
            if (rest.empty() || !holdFile(folder / rest))
                return fail(lineNumber, line);
        } else if (command == "exit") {
            long code = 0;
            if (!parseNumber(rest, code))
                return fail(lineNumber, line);
            std::fflush(stdout);
            return static_cast<int>(code);
        } else {
            return fail(lineNumber, line);
        }
    }
    return 0;
}

// POSIX calls of fake-esptool.
#include "tests/fake_esptool/fake_esptool_os.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

// Returns an empty path when the link cannot be read; spawnSelf then has an empty program name and
// posix_spawn reports the failure.
std::filesystem::path ownExecutablePath() {
    std::vector<char> buffer(4096);
    // /proc/self/exe resolves to the executable itself, not to the name it was started by;
    // readlink writes no terminating NUL, so the count n, not the buffer contents, gives the
    // length.
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (n <= 0)
        return {};
    return std::filesystem::path(std::string(buffer.data(), static_cast<std::size_t>(n)));
}

int main(int argc, char** argv) {
    // Drops argv[0], the program name, when argc is positive, so runFake sees only the arguments;
    // with argc 0 the range is empty.
    return runFake(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
}

void useBinaryStreams() {}  // POSIX streams never translate line ends

void closeStandardOutput() {
    // Flushing first moves buffered text into the pipe, which closing descriptors 1 and 2 alone
    // would lose.
    std::fflush(stdout);
    std::fflush(stderr);
    ::close(1);
    ::close(2);
}

long long currentProcessId() {
    return static_cast<long long>(::getpid());
}

extern char** environ;

bool spawnSelf(const std::vector<std::string>& args) {
    const std::string program = ownExecutablePath().string();
    std::vector<std::string> texts{program};
    texts.insert(texts.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers point into texts, so texts must stay alive until posix_spawn returns; the
    // trailing nullptr ends argv as posix_spawn requires.
    for (std::string& text : texts)
        argv.push_back(text.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    // True only says the child started; its pid is dropped, nobody waits for it, and it inherits
    // descriptors 1 and 2 and the environment.
    return ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) == 0;
}

bool holdFile(const std::filesystem::path& path) {
    // Left open on purpose: the hold lasts until the process ends.
    return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644) >= 0;
}

FolderLock::FolderLock(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;  // record without the lock rather than not at all
    // Repeats the blocking lock only while a signal interrupted the wait.
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    handle = fd;
}

FolderLock::~FolderLock() {
    if (handle >= 0)
        ::close(static_cast<int>(handle));  // closing drops the lock
}

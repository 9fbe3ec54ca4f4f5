// POSIX calls of fake-esptool.
#include "tests/fake_esptool/fake_esptool_os.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

std::filesystem::path ownExecutablePath() {
    std::vector<char> buffer(4096);
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (n <= 0)
        return {};
    return std::filesystem::path(std::string(buffer.data(), static_cast<std::size_t>(n)));
}

void useBinaryStreams() {}  // POSIX streams never translate line ends

FolderLock::FolderLock(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;  // record without the lock rather than not at all
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    handle = fd;
}

FolderLock::~FolderLock() {
    if (handle >= 0)
        ::close(static_cast<int>(handle));  // closing drops the lock
}

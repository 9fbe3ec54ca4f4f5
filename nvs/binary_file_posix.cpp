// File names are UTF-8 bytes on POSIX.
#include "nvs/binary_file.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

std::FILE* openBinaryFile(const std::string& utf8Path, const char* mode) {
    std::FILE* file = std::fopen(utf8Path.c_str(), mode);
    // Callers move whole blocks: a stream buffer would only add copies and system calls.
    if (file != nullptr)
        std::setvbuf(file, nullptr, _IONBF, 0);
    return file;
}

bool writeBinaryFile(const std::string& utf8Path,
                     std::span<const std::span<const std::uint8_t>> pieces) {
    const int fd = ::open(utf8Path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    std::vector<iovec> vectors;
    vectors.reserve(pieces.size());
    for (const std::span<const std::uint8_t> piece : pieces) {
        if (!piece.empty())
            vectors.push_back({const_cast<std::uint8_t*>(piece.data()), piece.size()});
    }
    bool written = true;
    std::size_t next = 0;
    while (written && next < vectors.size()) {
        const int count = static_cast<int>(std::min<std::size_t>(vectors.size() - next, IOV_MAX));
        ssize_t done = ::writev(fd, vectors.data() + next, count);
        if (done < 0) {
            written = errno == EINTR;
            continue;
        }
        // A short write leaves part of the pieces: skip what went out and go on.
        while (next < vectors.size() && static_cast<std::size_t>(done) >= vectors[next].iov_len) {
            done -= static_cast<ssize_t>(vectors[next].iov_len);
            ++next;
        }
        if (done > 0) {
            vectors[next].iov_base = static_cast<std::uint8_t*>(vectors[next].iov_base) + done;
            vectors[next].iov_len -= static_cast<std::size_t>(done);
        }
    }
    return ::close(fd) == 0 && written;
}

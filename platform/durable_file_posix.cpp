// POSIX half of the durable file writes: write, fsync, rename, fsync of the folder.
#include "platform/durable_file.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class Fd {
public:
    explicit Fd(int fd) : fd(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd; }
    bool valid() const { return fd >= 0; }
    // Closes now and reports whether the close succeeded (a late write error shows here).
    bool reset() {
        if (fd < 0)
            return true;
        const int result = ::close(fd);
        fd = -1;
        return result == 0;
    }

private:
    int fd;
};

void setError(std::string* error, const std::string& what, int code) {
    if (error)
        *error = "POSIX: " + what + ": " + std::strerror(code);
}

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Makes a rename or a new entry in `folder` survive a power cut. Some file systems refuse to
// sync a folder; the data itself is already on disk then, so that failure is ignored.
void syncFolder(const std::filesystem::path& folder) {
    const std::filesystem::path dir = folder.empty() ? std::filesystem::path(".") : folder;
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.valid())
        ::fsync(fd.get());
}

}  // namespace

bool writeFileDurably(const std::filesystem::path& target, std::string_view bytes,
                      std::string* error) {
    std::filesystem::path temporary = target;
    temporary += ".tmp";
    Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd.valid()) {
        setError(error, "cannot create " + temporary.string(), errno);
        return false;
    }
    bool ok = writeAll(fd.get(), bytes);
    if (!ok)
        setError(error, "cannot write " + temporary.string(), errno);
    if (ok && ::fsync(fd.get()) != 0) {
        setError(error, "cannot flush " + temporary.string(), errno);
        ok = false;
    }
    if (!fd.reset() && ok) {
        setError(error, "cannot close " + temporary.string(), errno);
        ok = false;
    }
    if (ok && ::rename(temporary.c_str(), target.c_str()) != 0) {
        setError(error, "cannot rename " + temporary.string() + " to " + target.string(), errno);
        ok = false;
    }
    if (!ok) {
        ::unlink(temporary.c_str());
        return false;
    }
    syncFolder(target.parent_path());
    return true;
}

bool appendFileDurably(const std::filesystem::path& path, std::string_view bytes,
                       std::string* error, std::string_view prefixIfEmpty) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    if (!fd.valid()) {
        setError(error, "cannot open " + path.string(), errno);
        return false;
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        setError(error, "cannot examine " + path.string(), errno);
        return false;
    }
    const bool wasEmpty = info.st_size == 0;
    bool ok = (!wasEmpty || writeAll(fd.get(), prefixIfEmpty)) && writeAll(fd.get(), bytes);
    if (!ok)
        setError(error, "cannot write " + path.string(), errno);
    if (ok && ::fsync(fd.get()) != 0) {
        setError(error, "cannot flush " + path.string(), errno);
        ok = false;
    }
    if (!ok) {
        // Leave no partial row behind for the next attempt to follow.
        if (::ftruncate(fd.get(), info.st_size) == 0)
            ::fsync(fd.get());
        return false;
    }
    if (!fd.reset()) {
        setError(error, "cannot close " + path.string(), errno);
        return false;
    }
    if (wasEmpty)
        syncFolder(path.parent_path());  // the file may be new: make its name durable too
    return true;
}

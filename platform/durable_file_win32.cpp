// Win32 half of the durable file writes: WriteFile, FlushFileBuffers, MoveFileExW with
// write-through. Paths go to the W functions, so any folder name works.
#include "platform/durable_file.hpp"

#include "platform/text_encoding.hpp"

#include <windows.h>

namespace {

// Owns one file handle; nullptr and INVALID_HANDLE_VALUE both count as empty, so CreateFileW's
// failure value is never closed and calling reset() twice closes only once.
class Handle {
public:
    explicit Handle(HANDLE h) : value(h) {}
    ~Handle() { reset(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return value; }
    bool valid() const { return value != INVALID_HANDLE_VALUE && value != nullptr; }
    // Closes now and reports whether the close succeeded.
    bool reset() {
        if (!valid())
            return true;
        const BOOL closed = CloseHandle(value);
        value = INVALID_HANDLE_VALUE;
        return closed != 0;
    }

private:
    HANDLE value;
};

// Turns a system error code into readable text: "Access is denied.\r\n" becomes "Access is
// denied", and a code the system has no text for becomes "error " followed by the number.
std::string systemText(DWORD error) {
    char* text = nullptr;
    const DWORD length = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string message;
    if (length > 0 && text != nullptr)
        message.assign(text, length);
    if (text != nullptr)
        LocalFree(text);
    // Trailing line breaks, spaces and the final period go, so the text fits the caller's "what:
    // text" message.
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                                message.back() == ' ' || message.back() == '.'))
        message.pop_back();
    if (message.empty())
        message = "error " + std::to_string(error);
    return nativeToUtf8(message);
}

void setError(std::string* error, const std::string& what, DWORD code) {
    if (error)
        *error = "Win32: " + what + ": " + systemText(code);
}

bool writeAll(HANDLE file, std::string_view bytes) {
    while (!bytes.empty()) {
        // WriteFile takes a DWORD length, so a larger view goes out in chunks of at most 2^30
        // bytes.
        const DWORD chunk = bytes.size() > 0x40000000u ? 0x40000000u : static_cast<DWORD>(bytes.size());
        DWORD written = 0;
        if (!WriteFile(file, bytes.data(), chunk, &written, nullptr))
            return false;
        // A call that succeeds but writes nothing would loop forever; it becomes a failure with an
        // error code set, so the caller's GetLastError still gives a message.
        if (written == 0) {
            SetLastError(ERROR_WRITE_FAULT);
            return false;
        }
        bytes.remove_prefix(written);
    }
    return true;
}

}  // namespace

bool writeFileDurably(const std::filesystem::path& target, std::string_view bytes,
                      std::string* error) {
    std::filesystem::path temporary = target;
    // The suffix is added to the whole file name: "rows.csv" becomes "rows.csv.tmp".
    temporary += L".tmp";
    const std::string shownTemporary = pathToUtf8(temporary);
    // CREATE_ALWAYS empties a temporary file left by an earlier failed attempt.
    Handle file(CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
        setError(error, "cannot create " + shownTemporary, GetLastError());
        return false;
    }
    bool ok = writeAll(file.get(), bytes);
    if (!ok)
        setError(error, "cannot write " + shownTemporary, GetLastError());
    if (ok && !FlushFileBuffers(file.get())) {
        setError(error, "cannot flush " + shownTemporary, GetLastError());
        ok = false;
    }
    // The file is closed before MoveFileExW renames it; a close error is reported only when no
    // earlier step failed, so the first error is kept.
    if (!file.reset() && ok) {
        setError(error, "cannot close " + shownTemporary, GetLastError());
        ok = false;
    }
    if (ok && !MoveFileExW(temporary.c_str(), target.c_str(),
                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        setError(error, "cannot replace " + pathToUtf8(target) + " with " + shownTemporary,
                 GetLastError());
        ok = false;
    }
    // On any failure, a refused replace included, the target keeps its old contents and only the
    // temporary file is removed.
    if (!ok)
        DeleteFileW(temporary.c_str());
    return ok;
}

bool appendFileDurably(const std::filesystem::path& path, std::string_view bytes,
                       std::string* error, std::string_view prefixIfEmpty) {
    const std::string shown = pathToUtf8(path);
    // Sharing reads only: a program that holds the file without sharing writes makes this
    // fail at once instead of waiting.
    Handle file(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
        setError(error, "cannot open " + shown, GetLastError());
        return false;
    }
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file.get(), &size)) {
        setError(error, "cannot examine " + shown, GetLastError());
        return false;
    }
    // Without append-only access, writes go where the file pointer is, so it is moved to the end;
    // `end` is also the length to cut back to on failure.
    LARGE_INTEGER end{};
    if (!SetFilePointerEx(file.get(), LARGE_INTEGER{}, &end, FILE_END)) {
        setError(error, "cannot seek in " + shown, GetLastError());
        return false;
    }
    // OPEN_ALWAYS creates a missing file with size zero, so a new file and an existing empty one
    // both get the prefix.
    const bool wasEmpty = size.QuadPart == 0;
    bool ok = (!wasEmpty || writeAll(file.get(), prefixIfEmpty)) && writeAll(file.get(), bytes);
    if (!ok)
        setError(error, "cannot write " + shown, GetLastError());
    if (ok && !FlushFileBuffers(file.get())) {
        setError(error, "cannot flush " + shown, GetLastError());
        ok = false;
    }
    // Failures while cutting back are not reported, so `error` keeps the write or flush failure.
    if (!ok) {
        // Leave no partial row behind for the next attempt to follow.
        if (SetFilePointerEx(file.get(), end, nullptr, FILE_BEGIN) && SetEndOfFile(file.get()))
            FlushFileBuffers(file.get());
        return false;
    }
    if (!file.reset()) {
        setError(error, "cannot close " + shown, GetLastError());
        return false;
    }
    return true;
}

// Whole-file replacement and appends that are on the disk before the call returns, so a power
// cut leaves either the old file or the new one, never an empty or half-written one.
// Defined in durable_file_posix.cpp and durable_file_win32.cpp. Stateless: any thread; callers
// serialise writes to one target themselves (the temporary name beside it is fixed).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

// Writes `bytes` to "<target>.tmp" beside the target, flushes it to the disk, then renames it
// over `target` (POSIX: rename, then the folder is flushed too; Win32: MoveFileExW with
// replace-existing and write-through). True when the new file is in place. On failure the old
// file is untouched, the temporary file is removed and `error` (if given) says why, behind
// "POSIX: " or "Win32: " and with the system's text.
bool writeFileDurably(const std::filesystem::path& target, std::string_view bytes,
                      std::string* error);

// Appends `bytes` to `path` (created when missing) and flushes it to the disk before returning.
// When the file is empty at the moment of the append, `prefixIfEmpty` is written first (a header
// that must appear exactly once). Never blocks on a file another program holds: opening fails
// instead (Win32: the file is opened sharing only reads, so a program holding it exclusively,
// such as a spreadsheet, makes the open fail at once). On a failed write the file is cut back to
// its old length, so a retry never leaves half a row behind. True when everything is on disk.
bool appendFileDurably(const std::filesystem::path& path, std::string_view bytes,
                       std::string* error, std::string_view prefixIfEmpty = {});

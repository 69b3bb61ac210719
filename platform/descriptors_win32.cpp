// The checked calls on open files: transfers, positions, sizes, forced writes and
// closes (the names, identities, security descriptors and renames are in the
// descriptors_*_win32.cpp files beside this one).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <optional>

#include "platform/descriptors.h"
#include "platform/descriptors_win32.h"

namespace quorvan::native_files {
namespace {

// ReadFile and WriteFile take a DWORD count; a gibibyte keeps every call well inside it.
constexpr std::size_t max_transfer = std::size_t{1} << 30;

bool is_disk_file(HANDLE handle) {
    return GetFileType(handle) == FILE_TYPE_DISK;
}

std::optional<std::uint64_t> pointer_of(HANDLE handle) {
    LARGE_INTEGER at{};
    if (!SetFilePointerEx(handle, LARGE_INTEGER{}, &at, FILE_CURRENT)) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(at.QuadPart);
}

bool move_pointer(HANDLE handle, std::uint64_t offset) {
    LARGE_INTEGER to{};
    to.QuadPart = static_cast<LONGLONG>(offset);
    return SetFilePointerEx(handle, to, nullptr, FILE_BEGIN) != 0;
}

// One ReadFile or WriteFile of up to `want` bytes at the current position, or at
// `offset` when it is not -1; the count done, 0 at the end of the data, or -1.
template <bool writing>
std::int64_t transfer_once(HANDLE handle, void* data, std::size_t want, std::int64_t offset) {
    OVERLAPPED at{};
    if (offset >= 0) {
        at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset));
        at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
    }
    DWORD done = 0;
    const DWORD count = static_cast<DWORD>(std::min(want, max_transfer));
    BOOL ok = FALSE;
    if constexpr (writing) {
        ok = WriteFile(handle, data, count, &done, offset >= 0 ? &at : nullptr);
    } else {
        ok = ReadFile(handle, data, count, &done, offset >= 0 ? &at : nullptr);
    }
    if (ok) {
        return done;
    }
    // A pipe whose writer closed, or a read at an offset past the end, is the end.
    const DWORD error = GetLastError();
    return !writing && (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) ? 0 : -1;
}

// A read or write at an offset moves a synchronous handle's position; as pread and pwrite,
// these leave it where it was.
class position_kept {
public:
    position_kept(HANDLE handle, std::int64_t offset)
        : handle_(handle), saved_(offset >= 0 ? pointer_of(handle) : std::nullopt) {}
    ~position_kept() {
        if (saved_) {
            move_pointer(handle_, *saved_);
        }
    }
    position_kept(const position_kept&) = delete;
    position_kept& operator=(const position_kept&) = delete;

private:
    HANDLE handle_;
    std::optional<std::uint64_t> saved_;
};

}  // namespace

bool close_checked(native_file& file) {
    if (file == no_file) {
        return true;
    }
    const bool closed = CloseHandle(handle_of(file)) != 0;
    file = no_file;
    return closed;
}

bool truncate_fully(native_file file, std::uint64_t size) {
    // Sets the end without moving the position, as ftruncate does.
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    return SetFileInformationByHandle(handle_of(file), FileEndOfFileInfo, &end, sizeof end) != 0;
}

bool force_data(native_file file) {
    HANDLE handle = handle_of(file);
    if (!is_disk_file(handle) || FlushFileBuffers(handle)) {
        return true;
    }
    const DWORD error = GetLastError();
    return error == ERROR_INVALID_FUNCTION || error == ERROR_NOT_SUPPORTED;  // nothing to force there
}

native_file open_directory(const std::string& path) {
    // Forcing a folder's entries takes the right to write to it; where only its
    // attributes can be opened, there is nothing the folder can be made to force.
    native_file folder =
        open_wide(path, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    if (folder == no_file) {
        folder = open_wide(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    }
    return folder;
}

bool force_directory(native_file folder) {
    // NTFS keeps the entries in its journal; FlushFileBuffers on the folder writes it out.
    // A handle without the right to, or a file system without the call, has nothing more
    // to force.
    HANDLE handle = handle_of(folder);
    bool forced = FlushFileBuffers(handle) != 0;
    if (!forced) {
        const DWORD error = GetLastError();
        forced =
            error == ERROR_ACCESS_DENIED || error == ERROR_INVALID_FUNCTION || error == ERROR_NOT_SUPPORTED;
    }
    CloseHandle(handle);
    return forced;
}

native_file duplicate(native_file file) {
    HANDLE copy = nullptr;
    HANDLE process = GetCurrentProcess();
    if (!DuplicateHandle(process, handle_of(file), process, &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
        return no_file;
    }
    return file_of(copy);
}

std::optional<std::uint64_t> position_of(native_file file) {
    HANDLE handle = handle_of(file);
    return is_disk_file(handle) ? pointer_of(handle) : std::nullopt;
}

bool seek_to(native_file file, std::uint64_t offset) {
    return move_pointer(handle_of(file), offset);
}

bool write_fully(native_file file, const std::uint8_t* data, std::size_t size, std::int64_t offset) {
    HANDLE handle = handle_of(file);
    const position_kept kept(handle, offset);
    std::size_t done = 0;
    while (done < size) {
        const std::int64_t at = offset < 0 ? -1 : offset + static_cast<std::int64_t>(done);
        const std::int64_t n =
            transfer_once<true>(handle, const_cast<std::uint8_t*>(data + done), size - done, at);
        if (n <= 0) {
            return false;  // a write that writes nothing would never end
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

read_result read_fully(native_file file, std::uint8_t* buffer, std::size_t size, std::int64_t offset) {
    HANDLE handle = handle_of(file);
    const position_kept kept(handle, offset);
    std::size_t done = 0;
    while (done < size) {
        const std::int64_t at = offset < 0 ? -1 : offset + static_cast<std::int64_t>(done);
        const std::int64_t n = transfer_once<false>(handle, buffer + done, size - done, at);
        if (n < 0) {
            return {done, false};
        }
        if (n == 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return {done, true};
}

std::optional<read_result> read_fully_watching(native_file file, std::uint8_t* buffer, std::size_t size,
                                               const std::atomic<bool>& abandoned, int /*look_ms*/) {
    HANDLE handle = handle_of(file);
    if (GetFileType(handle) != FILE_TYPE_PIPE) {
        return read_fully(file, buffer, size);  // a file or a device answers at once
    }
    // A pipe has no wait with a timeout for a synchronous handle: it is looked at with
    // PeekNamedPipe, first yielding the processor (data usually follows at once), then
    // sleeping a millisecond at a time, and read only once it holds data or has ended.
    // `abandoned` is so looked at every millisecond or sooner, more often than asked.
    std::size_t done = 0;
    while (done < size) {
        DWORD available = 0;
        for (int empty_looks = 0;; ++empty_looks) {
            if (!PeekNamedPipe(handle, nullptr, 0, nullptr, &available, nullptr) || available > 0) {
                break;  // data, or the end or an error, which the read reports
            }
            if (abandoned.load()) {
                return std::nullopt;
            }
            constexpr int yields = 64;
            if (empty_looks < yields) {
                SwitchToThread();
            } else {
                Sleep(1);
            }
        }
        if (abandoned.load()) {
            return std::nullopt;
        }
        const std::size_t want = available > 0 ? std::min<std::size_t>(size - done, available) : size - done;
        const std::int64_t n = transfer_once<false>(handle, buffer + done, want, -1);
        if (n < 0) {
            return read_result{done, false};
        }
        if (n == 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return read_result{done, true};
}

}  // namespace quorvan::native_files

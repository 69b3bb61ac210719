#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstddef>
#include <utility>

#include "platform/descriptors.h"
#include "platform/descriptors_win32.h"
#include "platform/files.h"

// Every file is opened with every sharing mode, as a POSIX open locks nothing: another
// program may read the input or the output meanwhile, and an interruption can remove a
// partial output while it is still open (the name goes at once, the file with its last
// handle).  A file another program holds without sharing fails to open here
// (ERROR_SHARING_VIOLATION), which the commands report as any file that cannot be opened.

namespace quorvan {

std::optional<input_file> input_file::open(const std::string& name) {
    // A folder opens too (only with backup semantics), and its first read fails, as on
    // POSIX: an input that is a folder is one that cannot be read, not a missing one.
    native_file file = native_files::open_wide(name, GENERIC_READ, OPEN_EXISTING,
                                               FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_BACKUP_SEMANTICS);
    if (file == no_file) {
        return std::nullopt;
    }
    const std::optional<file_facts> facts = native_files::facts_of(file);
    if (!facts) {
        native_files::close_checked(file);
        return std::nullopt;
    }
    return input_file(file, *facts);
}

std::optional<output_file> output_file::open(const std::string& name) {
    // A new file is opened with the right to delete it, for the mark that removes it
    // until commit(); an existing one for writing only, as it is written over in place.
    constexpr DWORD new_access = GENERIC_WRITE | DELETE;
    native_file file = native_files::open_wide(name, new_access, CREATE_NEW, FILE_ATTRIBUTE_NORMAL);
    bool created = file != no_file;
    if (!created && GetLastError() == ERROR_FILE_EXISTS) {
        file = native_files::open_wide(name, GENERIC_WRITE, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
        if (file == no_file && GetLastError() == ERROR_FILE_NOT_FOUND) {
            // A symbolic link to a missing file: the user named the output, and writing
            // through the link creates its target, as on POSIX.
            file = native_files::open_wide(name, new_access, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL);
            created = file != no_file && GetLastError() != ERROR_ALREADY_EXISTS;
        }
    }
    if (file == no_file) {
        return std::nullopt;
    }
    return as_output(file, name, created);
}

std::optional<output_file> output_file::create_new(const std::string& name) {
    const native_file file = native_files::open_wide(name, GENERIC_READ | GENERIC_WRITE | DELETE, CREATE_NEW,
                                                     FILE_ATTRIBUTE_NORMAL);
    if (file == no_file) {
        return std::nullopt;
    }
    return as_output(file, name, true);
}

std::optional<output_file> output_file::replacing(output_file existing) {
    existing.release();
    // Beside the file itself, or not at all: beside a link, the replacement would replace
    // the link and leave the file it leads to as it was.
    const std::string target = native_files::resolved_path(existing.name_);
    if (target.empty()) {
        return std::nullopt;
    }
    // The plaintext is the user's alone while it is written; at commit() ReplaceFileW
    // gives the file the permissions and attributes of the one it replaces.
    const native_files::owner_only_security security = native_files::owner_only();
    if (!security) {
        return std::nullopt;
    }
    // The private name must not outlive an interruption: it is registered for removal
    // (and marked to go with its handle) before one can end the process with it in place.
    interrupts_deferred no_interruption;
    const native_files::private_file file =
        native_files::create_private_beside(target, GENERIC_READ | GENERIC_WRITE | DELETE, security.get());
    if (file.file == no_file) {
        return std::nullopt;
    }
    return as_output(file.file, file.path, true, target);
}

transfer_status copy_bytes(input_file& from, output_file& to, std::uint64_t size) {
    // Windows has no copy between two open handles that keeps their positions; a buffer
    // of a few MiB keeps the disk busy at a small memory cost.
    constexpr std::size_t piece = std::size_t{4} << 20;
    return native_files::copy_by_reading(from, to, size, piece);
}

bool reserve_standard_streams() {
    // Files are opened as handles, never as C runtime descriptors, so none can take the
    // number of a closed standard stream; a line written to a closed one fails and is
    // reported like any other.
    return true;
}

}  // namespace quorvan

// What the checked calls of platform/descriptors.h do the same on every system: the
// removal of a name this run made, tried twice; removing a file only while a name still
// leads to it; the private-name scheme; and a copy through a buffer.
#include <algorithm>
#include <memory>
#include <new>

#include "platform/descriptors.h"
#include "platform/files.h"

namespace quorvan::native_files {

bool remove_name(const std::string& path) {
    return remove_name_by(path, remove_once);
}

bool remove_name_by(const std::string& path, bool (*remove)(const std::string& path)) {
    constexpr int tries = 2;
    for (int attempt = 0; attempt < tries; ++attempt) {
        if (remove(path)) {
            return true;
        }
    }
    return false;
}

bool unlink_if_same(const std::string& name, file_identity id) {
    const std::string path = path_of_same(name, id);
    return path.empty() || remove_name(path);
}

private_file create_private_by(const std::string& target,
                               const std::function<exclusive_creation(const std::string& path)>& create) {
    const std::string prefix =
        target.substr(0, folder_length(target)) + ".quorvan-" + std::to_string(process_id()) + "-";
    for (int attempt = 0; attempt < max_attempts; ++attempt) {
        private_file file{no_file, prefix + std::to_string(attempt)};
        const exclusive_creation made = create(file.path);
        file.file = made.file;
        if (file.file != no_file || !made.name_taken) {
            return file;
        }
    }
    return {};
}

transfer_status copy_by_reading(input_file& from, output_file& to, std::uint64_t size, std::size_t piece) {
    const std::size_t buffer_size = static_cast<std::size_t>(std::min<std::uint64_t>(size, piece));
    const std::unique_ptr<std::uint8_t[]> data(new (std::nothrow) std::uint8_t[buffer_size]);
    if (!data) {
        return transfer_status::no_memory;
    }
    while (size > 0) {
        const std::size_t want = size < buffer_size ? static_cast<std::size_t>(size) : buffer_size;
        const read_result got = from.read(data.get(), want);
        if (!got.ok || got.size < want) {
            return transfer_status::read_failed;
        }
        if (!to.write_all(data.get(), want)) {
            return transfer_status::write_failed;
        }
        size -= want;
    }
    return transfer_status::ok;
}

}  // namespace quorvan::native_files

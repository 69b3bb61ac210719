/*
 * Decrypts in two passes: the whole input goes through the CBC decryptor into temp.bin, then the
 * plaintext at the front of temp.bin is copied to the output. The plaintext length depends on the
 * end of the decrypted stream, so the output is not even opened until the first pass has given a
 * valid one. Both written files are opened, compared by identity with the file still to be read,
 * and only then truncated. An early return relies on the output_file destructor to remove what was
 * not committed.
 */
#include <string>
#include <vector>

#include "cipher/cbc.h"
#include "cipher/key_setup.h"
#include "filecrypt/command_support.h"
#include "filecrypt/commands.h"
#include "filecrypt/file_io.h"
#include "filecrypt/file_layout.h"
#include "filecrypt/messages.h"

namespace quorvan {
namespace {

constexpr const char* damaged_message = "Error wrong key or damaged file\n";

// Copies exactly `length` bytes from the start of `from` to `to`; a source that ends
// early counts as unreadable, since no byte may be invented.
bool copy_prefix(input_file& from, output_file& to, std::uint64_t length, const console& io, int& status) {
    std::vector<std::uint8_t> buffer(io_chunk_size);
    while (length > 0) {
        // Compared as 64-bit values before the cast, so a length too large for size_t still gives
        // a full chunk.
        const std::size_t want = length < buffer.size() ? static_cast<std::size_t>(length) : buffer.size();
        const read_result got = from.read(buffer.data(), want);
        if (!got.ok || got.size < want) {
            status = fail(io, messages::cant_be_read(temp_file_name));
            return false;
        }
        if (!to.write_all(buffer.data(), want)) {
            status = fail(io, messages::cant_be_written(to.name()));
            return false;
        }
        length -= want;
    }
    return true;
}

}  // namespace

int decrypt_file(const command_args& args, const console& io, cipher_state& state) {
    print_title(io, "Decrypt", args.input);
    key_buffer key{};
    key_wiper wiper(key);
    read_key(io, key);

    const std::string input_name(args.input);
    auto input = input_file::open(input_name);
    if (!input) {
        return fail(io, messages::input_missing);
    }
    auto temp = output_file::open(temp_file_name, output_access::read_write);
    if (!temp) {
        return fail(io, "Error file temp.bin can't be create\n");
    }
    // Truncating comes after this check because it would empty the very data to be decrypted when
    // the input is temp.bin under another name.
    if (temp->identity() == input->identity()) {
        temp->release();
        return fail(io, "Error input file is temp.bin\n");
    }
    if (!temp->truncate()) {
        return fail(io, "Error file temp.bin can't be create\n");
    }

    key_setup(state, key.data());
    // The transform works from `state` from here on, so the key bytes need not outlive the setup.
    wiper.wipe();
    const auto cbc = make_cbc(state);
    layout_decryptor decryptor(*cbc);
    {
        std::vector<std::uint8_t> encrypted(io_chunk_size);
        std::vector<std::uint8_t> decrypted(io_chunk_size + block_size);
        for (;;) {
            const read_result got = input->read(encrypted.data(), encrypted.size());
            if (!got.ok) {
                return fail(io, messages::cant_be_read(input_name));
            }
            const std::size_t produced = decryptor.update(encrypted.data(), got.size, decrypted.data());
            if (!temp->write_all(decrypted.data(), produced)) {
                return fail(io, messages::cant_be_written(temp_file_name));
            }
            // A short count means the end of the input. When the input size is an exact multiple
            // of the chunk, one more round reads 0 bytes and then stops here.
            if (got.size < encrypted.size()) {
                break;
            }
        }
    }
    input->close();
    // Committed before the length is checked: a write error that shows only at the close is caught
    // before temp.bin is read back, and the decrypted stream stays on disk even when the key turns
    // out wrong.
    if (!temp->commit()) {
        return fail(io, messages::cant_be_written(temp_file_name));
    }
    // The last byte of the stream says how much of the last 32-byte block is plaintext: 96 bytes
    // ending in 5 give 96 - 32 + 5 = 69. An empty stream, or a last byte of 32 or more, gives no
    // length.
    const std::optional<std::uint64_t> length = decryptor.plaintext_size();
    if (!length) {
        return fail(io, damaged_message);
    }

    auto stream = input_file::open(temp_file_name);
    if (!stream) {
        return fail(io, "Error file temp.bin doesn't exist\n");
    }
    const std::string output_name(args.output.value_or(default_decrypt_output));
    auto output = output_file::open(output_name, output_access::read_write);
    if (!output) {
        return fail(io, messages::output_not_created);
    }
    // Only temp.bin is compared here, as the copy reads from it alone; the input has been read to
    // its end and closed.
    if (output->identity() == stream->identity()) {
        output->release();
        return fail(io, "Error output file is temp.bin\n");
    }
    if (!output->truncate()) {
        return fail(io, messages::output_not_created);
    }
    int status = 0;
    if (!copy_prefix(*stream, *output, *length, io, status)) {
        return status;
    }
    stream->close();
    if (!output->commit()) {
        return fail(io, messages::cant_be_written(output_name));
    }
    std::fputs("\nDecryption done !\n", io.out);
    return 0;
}

}  // namespace quorvan

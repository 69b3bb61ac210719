#include <string>
#include <vector>

#include "cipher/cbc.h"
#include "cipher/key_setup.h"
#include "filecrypt/command_support.h"
#include "filecrypt/commands.h"
#include "filecrypt/file_io.h"
#include "filecrypt/file_layout.h"
#include "filecrypt/iv_state.h"
#include "filecrypt/messages.h"

namespace quorvan {

int encrypt_file(const command_args& args, const console& io, cipher_state& state) {
    // The state advances before anything else, so even a failing run never hands its IV
    // to a later one.
    block chain{};
    if (auto failure = next_iv(state, chain)) {
        return fail(io, *failure);
    }
    print_title(io, "Encrypt", args.input);

    key_buffer key{};
    key_wiper wiper(key);
    if (read_key(io, key, key_confirmation::confirm_on_terminal) == key_entry_result::mismatch) {
        return fail(io, "Error keys don't match\n");
    }

    const std::string input_name(args.input);
    auto input = input_file::open(input_name);
    if (!input) {
        return fail(io, messages::input_missing);
    }
    const std::string output_name(args.output.value_or(default_encrypt_output));
    auto output = output_file::open(output_name, output_access::write_only);
    if (!output) {
        return fail(io, messages::output_not_created);
    }
    if (output->identity() == input->identity()) {
        output->release();
        return fail(io, "Error output file is the input file\n");
    }
    if (!output->truncate()) {
        return fail(io, messages::output_not_created);
    }
    if (!output->write_all(chain.data(), chain.size())) {
        return fail(io, messages::cant_be_written(output_name));
    }

    key_setup(state, key.data());
    wiper.wipe();
    const auto cbc = make_cbc(state);
    layout_encryptor encryptor(*cbc, chain);

    std::vector<std::uint8_t> plain(io_chunk_size);
    std::vector<std::uint8_t> cipher(io_chunk_size + block_size);
    for (;;) {
        const read_result got = input->read(plain.data(), plain.size());
        if (!got.ok) {
            return fail(io, messages::cant_be_read(input_name));
        }
        const std::size_t produced = encryptor.update(plain.data(), got.size, cipher.data());
        if (!output->write_all(cipher.data(), produced)) {
            return fail(io, messages::cant_be_written(output_name));
        }
        if (got.size < plain.size()) {
            break;
        }
    }
    encryptor.finish(cipher.data());
    if (!output->write_all(cipher.data(), block_size)) {
        return fail(io, messages::cant_be_written(output_name));
    }
    input->close();
    if (!output->commit()) {
        return fail(io, messages::cant_be_written(output_name));
    }
    std::fputs("\nEncryption done !\n", io.out);
    return 0;
}

}  // namespace quorvan

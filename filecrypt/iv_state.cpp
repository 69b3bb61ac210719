#include "filecrypt/iv_state.h"

#include <cstring>

#include "cipher/cbc.h"
#include "cipher/key_setup.h"
#include "cipher/key_setup_paths.h"
#include "platform/interrupt.h"
#include "platform/secret_memory.h"

namespace quorvan {
namespace {

// Concurrent encryptions in one directory take turns on the state: each holds the lock
// of "iv.bin", then of "counter.bin", from before it reads them until both are
// rewritten, so that every run derives its IV from what the previous one left.  Every
// run locks in that order, so none waits for another that waits for it.

// Opens the state file `name` under its lock and fills `bytes` from it, or from `start`
// when it was missing (it is then created holding that value).
std::optional<state_file_failure> load_state(std::optional<locked_file>& file, const char* name,
                                             std::uint8_t* bytes, std::size_t size,
                                             const std::uint8_t* start) {
    shared_open_result opened = open_shared(name, shared_kind::state, start, size);
    if (!opened.file) {
        const bool missing = opened.failure == shared_open_failure::not_creatable;
        return state_file_failure{
            name, missing ? state_file_failure::cannot_write : state_file_failure::cannot_read};
    }
    file = std::move(opened.file);
    if (file->created()) {
        std::memcpy(bytes, start, size);
        return std::nullopt;
    }
    std::memset(bytes, 0xFF, size);  // what a short file lacks reads as 0xFF
    if (!file->read_front(bytes, size).ok) {
        return state_file_failure{name, state_file_failure::cannot_read};
    }
    return std::nullopt;
}

}  // namespace

void counter_increment(counter_bytes& counter) {
    if (counter[7] != 255) {
        ++counter[7];
        return;
    }
    counter[7] = 0;
    for (int k = 6; k >= 0; --k) {
        counter[k] = static_cast<std::uint8_t>(counter[k] + 1);
        if (counter[k] != 255) {
            return;
        }
        counter[k] = 0;
    }
}

block derive_iv(const block& previous, const counter_bytes& counter, cipher_path path) {
    // Everything the IV key passes through, in one secret region zeroed on return.
    struct derivation {
        block mixed;
        key_bytes iv_key;
        cipher_state state;
    };
    const secret<derivation> work;
    for (std::size_t i = 0; i < block_length; ++i) {
        work->mixed[i] = previous[i] ^ counter[i % 8];
    }
    for (std::size_t i = 0; i < key_length; ++i) {
        work->iv_key[i] = work->mixed[block_length - 1 - i];
    }
    key_setup_on_path(work->state, work->iv_key.data(), path);
    // One block of CBC from a zero chaining value is feistel_keyed of the block alone.
    block chain{};
    block iv{};
    make_cbc(work->state, {path, 1})->encrypt(chain, work->mixed.data(), iv.data(), 1);
    return iv;
}

std::optional<state_file_failure> next_iv(block& chain) {
    std::optional<locked_file> iv_file;
    if (auto failure = load_state(iv_file, iv_file_name, chain.data(), chain.size(), default_iv.data())) {
        return failure;
    }
    // From here the state is this run's alone; a signal waits until it is recorded, so
    // that the two files never disagree about how far it has advanced.
    interrupts_deferred no_interruption;
    std::optional<locked_file> counter_file;
    counter_bytes counter{};
    if (auto failure = load_state(counter_file, counter_file_name, counter.data(), counter.size(),
                                  counter_start.data())) {
        return failure;
    }
    chain = derive_iv(chain, counter);
    if (!iv_file->rewrite(chain.data(), chain.size())) {
        return state_file_failure{iv_file_name, state_file_failure::cannot_write};
    }
    counter_increment(counter);
    if (!counter_file->rewrite(counter.data(), counter.size())) {
        return state_file_failure{counter_file_name, state_file_failure::cannot_write};
    }
    // Only iv.bin is forced, and before the output that carries its IV gets a byte.  A cut
    // leaves in it the IV of its last force or one derived (or torn) after it, and no
    // output can hold an IV derived from either yet: a run forces its own IV before its
    // output gets a byte.  The next IV comes from a block that holds iv.bin's, so it is
    // new whatever counter.bin holds, which may go back to an older count, or when new
    // lose its name, without harm.  A new iv.bin needs its name kept, or the sequence
    // would start over from its first value (docs/HACKING.md has the whole argument).
    if (!iv_file->force_to_disk()) {
        return state_file_failure{iv_file_name, state_file_failure::cannot_write};
    }
    if (iv_file->created() && !force_folder_of(iv_file_name)) {
        return state_file_failure{iv_file_name, state_file_failure::cannot_write};
    }
    // A write may be reported lost only at the close.
    if (!iv_file->close()) {
        return state_file_failure{iv_file_name, state_file_failure::cannot_write};
    }
    if (!counter_file->close()) {
        return state_file_failure{counter_file_name, state_file_failure::cannot_write};
    }
    return std::nullopt;
}

}  // namespace quorvan

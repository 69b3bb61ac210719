#include "cipher/cbc.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "cipher/path_kernels.h"
#include "cipher/worker_pool.h"
#include "platform/cores.h"
#include "platform/secret_memory.h"

namespace quorvan {
namespace {

void xor_block(std::uint8_t* dst, const std::uint8_t* a, const std::uint8_t* b) {
    for (std::size_t j = 0; j < block_length; ++j) {
        dst[j] = a[j] ^ b[j];
    }
}

class reference_cbc final : public cbc_transform {
public:
    explicit reference_cbc(cipher_state& state) : state_(state) {}

    void encrypt(block& chain, const std::uint8_t* in, std::uint8_t* out, std::size_t blocks) override {
        block work{};
        for (std::size_t i = 0; i < blocks; ++i) {
            xor_block(work.data(), in + i * block_length, chain.data());
            feistel_keyed(state_, work.data(), data_stage_count);
            chain = state_.block_out;
            std::memcpy(out + i * block_length, chain.data(), block_length);
        }
    }

    void decrypt(block& chain, const std::uint8_t* in, std::uint8_t* out, std::size_t blocks) override {
        for (std::size_t i = 0; i < blocks; ++i) {
            block cipher_block{};
            std::memcpy(cipher_block.data(), in + i * block_length, block_length);
            feistel_keyed(state_, cipher_block.data(), data_stage_count);
            xor_block(out + i * block_length, state_.block_out.data(), chain.data());
            chain = cipher_block;
        }
    }

private:
    cipher_state& state_;
};

// Decryption pieces: at least this many blocks each (16 KiB, some fifteen microseconds
// of work, far above the cost of claiming a piece), and many per thread, so that threads
// slowed by other work hand their share to the others and all threads finish within
// about one small piece of each other: the caller's wait for the last piece stays a
// short spin.
constexpr std::size_t min_piece_blocks = 512;
constexpr std::size_t pieces_per_thread = 16;
// Piece boundaries fall on whole register groups of every path.
constexpr std::size_t piece_alignment = 8;

// CBC on one path's kernels, over the key tables captured at its creation.  They are
// key material, like the state they came from: they live in secret memory, which is
// zeroed when the object goes (after the pool, whose threads read them).
class kernel_cbc final : public cbc_transform {
public:
    kernel_cbc(const cipher_state& state, const cbc_options& options)
        : kernels_(kernels_for(options.path)),
          threads_(options.threads == 0 ? usable_cores() : options.threads),
          may_start_thread_(options.may_start_thread),
          policy_(options.policy) {
        capture_keyed_tables(state, *tables_);
    }
    kernel_cbc(const kernel_cbc&) = delete;
    kernel_cbc& operator=(const kernel_cbc&) = delete;

    void encrypt(block& chain, const std::uint8_t* in, std::uint8_t* out, std::size_t blocks) override {
        kernels_.keyed_chain(*tables_, chain.data(), in, out, blocks, data_stage_count);
    }

    void decrypt(block& chain, const std::uint8_t* in, std::uint8_t* out, std::size_t blocks) override {
        if (blocks == 0) {
            return;
        }
        // Taken first: decrypting in place overwrites it.
        block last{};
        std::memcpy(last.data(), in + (blocks - 1) * block_length, block_length);
        const std::size_t wanted = std::min(blocks / min_piece_blocks, threads_ * pieces_per_thread);
        if (threads_ <= 1 || wanted <= 1) {
            kernels_.keyed_blocks(*tables_, chain.data(), in, out, blocks, data_stage_count);
        } else {
            decrypt_pieces(chain, in, out, blocks, wanted);
        }
        chain = last;
    }

private:
    void decrypt_pieces(const block& chain, const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                        std::size_t wanted) {
        std::size_t per_piece = (blocks + wanted - 1) / wanted;
        per_piece = (per_piece + piece_alignment - 1) / piece_alignment * piece_alignment;
        const std::size_t pieces = (blocks + per_piece - 1) / per_piece;
        // Every piece starts from the ciphertext before it, copied before any piece runs:
        // in place, the piece before would overwrite it.
        before_.resize(pieces);
        before_[0] = chain;
        for (std::size_t p = 1; p < pieces; ++p) {
            std::memcpy(before_[p].data(), in + (p * per_piece - 1) * block_length, block_length);
        }
        if (!pool_) {
            pool_ = std::make_unique<worker_pool>(threads_, policy_, may_start_thread_);
        }
        pool_->run(pieces, [&](std::size_t p) {
            const std::size_t begin = p * per_piece;
            const std::size_t count = std::min(per_piece, blocks - begin);
            kernels_.keyed_blocks(*tables_, before_[p].data(), in + begin * block_length,
                                  out + begin * block_length, count, data_stage_count);
        });
    }

    const secret<keyed_tables> tables_;  // declared first, so it goes last
    const path_kernels& kernels_;
    const std::size_t threads_;
    const std::function<bool()> may_start_thread_;
    pool_policy* const policy_;
    std::vector<block> before_;  // one per piece of the current call
    std::unique_ptr<worker_pool> pool_;
};

}  // namespace

std::unique_ptr<cbc_transform> make_reference_cbc(cipher_state& state) {
    return std::make_unique<reference_cbc>(state);
}

std::unique_ptr<cbc_transform> make_cbc(const cipher_state& state) {
    return make_cbc(state, cbc_options{});
}

std::unique_ptr<cbc_transform> make_cbc(const cipher_state& state, const cbc_options& options) {
    return std::make_unique<kernel_cbc>(state, options);
}

}  // namespace quorvan

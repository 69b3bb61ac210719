/*
 * Settles from the size and last two blocks of a regular file whether it can be an encryption
 * under the key.
 */
#include "filecrypt/tail_check.h"

#include "library/file_layout.h"

namespace quorvan {

tail_check check_tail(input_file& input, cbc_transform& cbc) {
    if (!input.is_regular()) {
        return {};
    }
    const std::optional<tail_offsets> at = tail_of(input.size());
    if (!at) {
        // A size without such a tail is already an answer, so nothing is read.
        return {true, std::nullopt};
    }
    block before_last{};
    block last{};
    const read_result first = input.read_at(before_last.data(), before_last.size(), at->before_last);
    const read_result second = input.read_at(last.data(), last.size(), at->last);
    // A partly filled block would decrypt to a meaningless size.
    if (!first.ok || !second.ok || first.size != block_length || second.size != block_length) {
        return {};  // shorter than it was: reading it through tells what it holds now
    }
    return {true, plaintext_size_from_tail(cbc, input.size(), before_last, last)};
}

}  // namespace quorvan

// What both systems' scans share: matching the masked patterns in what was read.
#include "memory_scan.h"

#include <algorithm>

#include "memory_scan_piece.h"

namespace quorvan::testing {

// Gives 0 for an empty list. The scan adds this length to each read.
std::size_t longest_of(const std::vector<const masked_pattern*>& patterns) {
    std::size_t longest = 0;
    for (const auto* p : patterns) {
        longest = std::max(longest, p->masked.size());
    }
    return longest;
}

void search_piece(const std::uint8_t* data, std::size_t size, std::uintptr_t address,
                  const std::vector<const masked_pattern*>& patterns, memory_search& result) {
    for (std::size_t k = 0; k < patterns.size(); ++k) {
        const std::vector<std::uint8_t>& masked = patterns[k]->masked;
        const std::size_t length = masked.size();
        // Patterns must not be empty, as their first byte is read here. It is unmasked once and
        // serves as a quick filter.
        const int first = masked[0] ^ masked_pattern::mask;
        // Starts from scan_piece on are the next piece's.
        for (std::size_t i = 0; i < scan_piece && i + length <= size; ++i) {
            if (data[i] != first) {
                continue;
            }
            std::size_t same = 1;
            // The byte from memory is masked, not the pattern unmasked, so the full plain pattern
            // is not assembled here.
            while (same < length && (data[i + same] ^ masked_pattern::mask) == masked[same]) {
                ++same;
            }
            if (same == length) {
                // The search goes on at the next byte, so overlapping occurrences are each
                // recorded.
                result.found[k].push_back(address + i);
            }
        }
    }
}

}  // namespace quorvan::testing

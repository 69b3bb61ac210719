// The scans' shared step: what one piece of memory read holds of the patterns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "memory_scan.h"

namespace quorvan::testing {

// Memory is read in pieces of this size, each read with the next pattern's length more,
// so that a pattern across two pieces is found in the first.
inline constexpr std::size_t scan_piece = std::size_t{1} << 20;

std::size_t longest_of(const std::vector<const masked_pattern*>& patterns);

// Adds to `result` where each pattern starts in the first scan_piece bytes of `data`
// (`size` bytes read from `address`).
void search_piece(const std::uint8_t* data, std::size_t size, std::uintptr_t address,
                  const std::vector<const masked_pattern*>& patterns, memory_search& result);

}  // namespace quorvan::testing

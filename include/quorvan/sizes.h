// The two sizes the file format is built on.  quorvan.h includes this header; the
// program's own cipher code includes it too, so the library's callers and every layer
// inside name each size once, with one type.
#pragma once

#include <cstddef>

namespace quorvan {

inline constexpr std::size_t key_length = 20;
// Every unit of the format is one cipher block: the IV, each CBC block, the final block.
inline constexpr std::size_t block_length = 32;

}  // namespace quorvan

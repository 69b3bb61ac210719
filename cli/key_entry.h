// Key entry at the console prompt.
//
// read_key fills a key buffer from one word on `io.in`:
//   1. the buffer is set to the 20 preset characters and a zero byte;
//   2. "Enter a key : " is written and flushed;
//   3. leading white space is skipped and at most 20 non-white characters are stored
//      from byte 0 on, followed by a zero byte.  Characters of a longer word stay unread.
//      If the input ends first, the preset stays.  A read that fails (other than by an
//      interruption, which is retried) yields key_entry_result::unreadable: that is no
//      answer at all, not the user giving no key.
// The key proper is buffer bytes 0..19: a short word leaves a zero byte behind it and
// the preset's characters after that.
//
// When `io.in` is a terminal (on Windows a console) the typed key is not echoed, a
// newline is written after it, and the terminal mode is restored on every path,
// including an interruption that ends the run while waiting (platform/interrupt.h: on
// POSIX the process then dies of the signal).  A key is the UTF-8 bytes of what is typed,
// on every system (platform/terminal.h reads a Windows console as UTF-16 and converts
// it); on a pipe or a file it is the bytes as they come.  With confirm_on_terminal, a
// terminal is asked a second time ("Enter the key again : "), and a different word
// yields key_entry_result::mismatch.  On anything but a terminal exactly one prompt is
// written and nothing else.
#pragma once

#include <array>
#include <cstdint>

#include "cipher/key_setup.h"
#include "cli/console.h"

namespace quorvan {

// The key bytes and a zero byte after them.  The one home of a typed key: it lives in
// secret memory (platform/secret_memory.h), and the key is read straight into it.
using key_buffer = std::array<std::uint8_t, key_length + 1>;
using secret_key_buffer = secret<key_buffer>;

enum class key_entry_result { ok, mismatch, unreadable };
enum class key_confirmation { none, confirm_on_terminal };

key_entry_result read_key(const console& io, key_buffer& buffer,
                          key_confirmation confirmation = key_confirmation::none);

// The configured preset (set at configure time, see QUORVAN_KEY_PRESET).
const key_bytes& key_preset();

}  // namespace quorvan

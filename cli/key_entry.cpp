#include "cli/key_entry.h"

#include <cstring>

#include "cli/messages.h"
#include "key_preset.h"
#include "platform/secure_zero.h"
#include "platform/terminal.h"

namespace quorvan {
namespace {

// The word fills the key, and no more.
constexpr int max_word_length = key_length;

bool is_white(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

void preset_into(key_buffer& buffer) {
    std::memcpy(buffer.data(), key_preset().data(), max_word_length);
    buffer[max_word_length] = 0;
}

// read_word stopped because the word filled the key, before any character ended it.
constexpr int word_full = -2;

// Reads one word as scanf("%20s") does; returns the character that ended it (EOF at the
// end of the input), or word_full.
int read_word(console_reader& in, key_buffer& buffer) {
    int c = in.next();
    while (c != EOF && is_white(c)) {
        c = in.next();
    }
    int n = 0;
    while (c != EOF && !is_white(c)) {
        buffer[n++] = static_cast<std::uint8_t>(c);
        if (n == max_word_length) {
            c = word_full;
            break;
        }
        c = in.next();
    }
    if (n > 0) {
        buffer[n] = 0;
    }
    return c;  // with n == 0 the input ended before a word: the preset stays
}

void show_prompt(const console& io, const char* prompt) {
    std::fputs(prompt, io.out);
    std::fflush(io.out);
}

// False when reading the answer failed.
bool prompt_and_read(const console& io, const char* prompt, key_buffer& buffer, bool terminal) {
    preset_into(buffer);
    console_reader in(io.in);
    if (!terminal) {
        show_prompt(io, prompt);
        const int end = read_word(in, buffer);
        if (end >= 0) {
            in.put_back(end);  // the character that ends the word stays unread
        }
        return !in.failed();
    }
    {
        // Echo goes off before the prompt shows: whatever is typed once the prompt is
        // visible must stay hidden.
        hidden_echo hidden(io.in);
        show_prompt(io, prompt);
        // On a terminal the rest of the typed line belongs to this answer, not to the
        // next one.
        int c = read_word(in, buffer);
        while (c != EOF && c != '\n') {
            c = in.next();
        }
    }
    std::fputs("\n", io.out);
    std::fflush(io.out);
    return !in.failed();
}

}  // namespace

const key_bytes& key_preset() {
    return generated::key_preset_bytes;
}

key_entry_result read_key(const console& io, key_buffer& buffer, key_confirmation confirmation) {
    const bool terminal = is_terminal(io.in);
    if (!prompt_and_read(io, messages::key_prompt, buffer, terminal)) {
        return key_entry_result::unreadable;
    }
    if (!terminal || confirmation != key_confirmation::confirm_on_terminal) {
        return key_entry_result::ok;
    }
    key_buffer again{};
    const bool read = prompt_and_read(io, messages::key_confirm_prompt, again, terminal);
    const bool same = again == buffer;
    secure_zero(again.data(), again.size());
    if (!read) {
        return key_entry_result::unreadable;
    }
    return same ? key_entry_result::ok : key_entry_result::mismatch;
}

}  // namespace quorvan

#include "cli/key_entry.h"

#include <cstring>

#include "cli/messages.h"
#include "key_preset.h"
#include "platform/secret_memory.h"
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

// How read_word stopped: at a line end, at other white space, at the end of the input,
// or with the key full before any character ended the word.
enum class word_end { line_end, white, input_end, full };

// Reads one word as scanf("%20s") does.  Every byte is read straight into the slot of
// the buffer it may belong to, so the key exists nowhere else: white space before the
// word passes through byte 0, the character that ends it through the byte behind it,
// and each is overwritten there.
word_end read_word(console_reader& in, key_buffer& buffer) {
    bool got = in.next(buffer[0]);
    while (got && is_white(buffer[0])) {
        got = in.next(buffer[0]);
    }
    int n = 0;
    while (got && !is_white(buffer[n])) {
        if (++n == max_word_length) {
            return word_end::full;  // byte 20 is the preset's zero still
        }
        got = in.next(buffer[n]);
    }
    if (!got) {
        if (n == 0) {
            buffer[0] = key_preset()[0];  // the input ended before a word: the preset stays
        } else {
            buffer[n] = 0;
        }
        return word_end::input_end;
    }
    const bool line_end = buffer[n] == '\n';
    buffer[n] = 0;
    return line_end ? word_end::line_end : word_end::white;
}

// Reads what is left of a typed line, each byte into the zero behind the key and zeroed
// there: the rest of a longer key is as secret as the key.
void drop_rest_of_line(console_reader& in, key_buffer& buffer) {
    std::uint8_t& slot = buffer[max_word_length];
    while (in.next(slot) && slot != '\n') {
    }
    slot = 0;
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
        const word_end end = read_word(in, buffer);
        if (end == word_end::line_end || end == word_end::white) {
            in.put_back();  // the character that ends the word stays unread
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
        const word_end end = read_word(in, buffer);
        if (end == word_end::white || end == word_end::full) {
            drop_rest_of_line(in, buffer);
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
    const secret<key_buffer> again;
    const bool read = prompt_and_read(io, messages::key_confirm_prompt, *again, terminal);
    const bool same = *again == buffer;
    if (!read) {
        return key_entry_result::unreadable;
    }
    return same ? key_entry_result::ok : key_entry_result::mismatch;
}

}  // namespace quorvan

#include "cli/key_entry.h"

#include <cctype>
#include <cerrno>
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

// The next character, EOF at the end or on a failed read (ferror then tells which); an
// interrupted read is tried again.
int next_char(std::FILE* in) {
    for (;;) {
        const int c = std::getc(in);
        if (c != EOF || !std::ferror(in) || errno != EINTR) {
            return c;
        }
        std::clearerr(in);
    }
}

// Reads one word as scanf("%20s") does: the character that ends it is pushed back.
void read_word(std::FILE* in, key_buffer& buffer) {
    int c = next_char(in);
    while (c != EOF && is_white(c)) {
        c = next_char(in);
    }
    int n = 0;
    while (c != EOF && !is_white(c)) {
        buffer[n++] = static_cast<std::uint8_t>(c);
        if (n == max_word_length) {
            break;
        }
        c = next_char(in);
    }
    if (n == 0) {
        return;  // the input ended before a word: the preset stays
    }
    if (n < max_word_length && c != EOF) {
        std::ungetc(c, in);
    }
    buffer[n] = 0;
}

// On a terminal the rest of the typed line belongs to this answer, not to the next one.
void discard_rest_of_line(std::FILE* in) {
    int c = next_char(in);
    while (c != EOF && c != '\n') {
        c = next_char(in);
    }
}

void show_prompt(const console& io, const char* prompt) {
    std::fputs(prompt, io.out);
    std::fflush(io.out);
}

// False when reading the answer failed.
bool prompt_and_read(const console& io, const char* prompt, key_buffer& buffer, bool terminal) {
    preset_into(buffer);
    if (!terminal) {
        show_prompt(io, prompt);
        read_word(io.in, buffer);
        return std::ferror(io.in) == 0;
    }
    {
        // Echo goes off before the prompt shows: whatever is typed once the prompt is
        // visible must stay hidden.
        hidden_echo hidden(fileno(io.in));
        show_prompt(io, prompt);
        read_word(io.in, buffer);
        discard_rest_of_line(io.in);
    }
    std::fputs("\n", io.out);
    std::fflush(io.out);
    return std::ferror(io.in) == 0;
}

}  // namespace

const key_bytes& key_preset() {
    return generated::key_preset_bytes;
}

key_entry_result read_key(const console& io, key_buffer& buffer, key_confirmation confirmation) {
    const bool terminal = is_terminal(fileno(io.in));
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

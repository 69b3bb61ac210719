// Key entry from a stream that is not a terminal: what lands in the key buffer, what
// stays unread, and the exact bytes written.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "cli/key_entry.h"

namespace quorvan {
namespace {

const std::string prompt = "Enter a key : ";

std::string rest_of(std::FILE* stream) {
    std::string rest;
    for (int c = std::getc(stream); c != EOF; c = std::getc(stream)) {
        rest.push_back(static_cast<char>(c));
    }
    return rest;
}

struct entry_outcome {
    key_buffer buffer{};
    key_entry_result result = key_entry_result::mismatch;
    std::string written;
    std::string unread;
};

entry_outcome enter(const std::string& input, key_confirmation confirmation = key_confirmation::none) {
    std::FILE* in = std::tmpfile();
    std::FILE* out = std::tmpfile();
    EXPECT_TRUE(in != nullptr && out != nullptr);
    std::fwrite(input.data(), 1, input.size(), in);
    std::rewind(in);

    entry_outcome outcome;
    outcome.buffer.fill(0xAA);  // whatever the buffer held must not show through
    outcome.result = read_key(console{in, out}, outcome.buffer, confirmation);
    outcome.unread = rest_of(in);
    std::rewind(out);
    outcome.written = rest_of(out);
    std::fclose(in);
    std::fclose(out);
    return outcome;
}

// The buffer a typed word must produce: the word, then for a word shorter than 20 a zero
// byte and the preset's characters behind it; byte 20 always zero.  No word ("") leaves
// the preset whole.
key_buffer laid_out(const std::string& word) {
    key_buffer expected{};
    for (int i = 0; i < 20; ++i) {
        expected[i] = key_preset()[i];
    }
    for (std::size_t i = 0; i < word.size(); ++i) {
        expected[i] = static_cast<std::uint8_t>(word[i]);
    }
    if (!word.empty() && word.size() < 20) {
        expected[word.size()] = 0;
    }
    expected[20] = 0;
    return expected;
}

struct entry_case {
    const char* what;
    std::string input;
    std::string word;    // the word that must become the key ("" for the preset)
    std::string unread;  // what must be left in the stream
};

TEST(KeyEntry, TypedWordsFillTheBufferAndLeaveTheRestUnread) {
    const entry_case cases[] = {
        {"three characters", "abc\n", "abc", "\n"},
        {"one character at the end of input", "x", "x", ""},
        {"nineteen characters", "ABCDEFGHIJKLMNOPQRS\n", "ABCDEFGHIJKLMNOPQRS", "\n"},
        {"exactly twenty", "ABCDEFGHIJKLMNOPQRST\n", "ABCDEFGHIJKLMNOPQRST", "\n"},
        {"twenty-five: the rest stays unread", "ABCDEFGHIJKLMNOPQRSTUVWXY\n", "ABCDEFGHIJKLMNOPQRST",
         "UVWXY\n"},
        {"leading empty lines and blanks", "\n\n  \t\r\v\fkey9\n", "key9", "\n"},
        {"a blank inside the line", "two words\n", "two", " words\n"},
        {"ended by a tab", "tab\tafter", "tab", "\tafter"},
        {"bytes above 0x7F kept as typed", "\xE9\xFF\x80z\n", "\xE9\xFF\x80z", "\n"},
        {"empty input", "", "", ""},
        {"only white space", " \n\t\r\n", "", ""},
    };
    for (const auto& c : cases) {
        const entry_outcome outcome = enter(c.input);
        EXPECT_EQ(outcome.buffer, laid_out(c.word)) << c.what;
        EXPECT_EQ(outcome.unread, c.unread) << c.what;
        EXPECT_EQ(outcome.written, prompt) << c.what;
        EXPECT_EQ(outcome.result, key_entry_result::ok) << c.what;
    }
}

TEST(KeyEntry, ShortWordLeavesAZeroByteThenThePresetTail) {
    const entry_outcome outcome = enter("abc\n");
    EXPECT_EQ(outcome.buffer[0], 'a');
    EXPECT_EQ(outcome.buffer[1], 'b');
    EXPECT_EQ(outcome.buffer[2], 'c');
    EXPECT_EQ(outcome.buffer[3], 0);
    for (int i = 4; i < 20; ++i) {
        EXPECT_EQ(outcome.buffer[i], key_preset()[i]) << "byte " << i;
    }
    EXPECT_EQ(outcome.buffer[20], 0);
}

// Confirmation is for terminals only: a piped key is read once, and the next line stays.
TEST(KeyEntry, ConfirmationIsNotAskedOfAStreamThatIsNoTerminal) {
    const entry_outcome outcome = enter("first\nsecond\n", key_confirmation::confirm_on_terminal);
    EXPECT_EQ(outcome.result, key_entry_result::ok);
    EXPECT_EQ(outcome.buffer, laid_out("first"));
    EXPECT_EQ(outcome.written, prompt);
    EXPECT_EQ(outcome.unread, "\nsecond\n");
}

// The prompt must reach the reader before read_key waits: over pipes, the other end sees
// it while no key has been sent yet.
TEST(KeyEntry, PromptIsFlushedBeforeTheReadWaits) {
    int to_program[2];
    int from_program[2];
    ASSERT_EQ(pipe(to_program), 0);
    ASSERT_EQ(pipe(from_program), 0);
    std::FILE* in = fdopen(to_program[0], "r");
    std::FILE* out = fdopen(from_program[1], "w");
    ASSERT_TRUE(in != nullptr && out != nullptr);

    key_buffer buffer{};
    std::thread reader([&] { read_key(console{in, out}, buffer); });

    std::string seen;
    pollfd ready{from_program[0], POLLIN, 0};
    while (seen.size() < prompt.size() && poll(&ready, 1, 10000) == 1) {
        char chunk[64];
        const ssize_t n = read(from_program[0], chunk, sizeof chunk);
        if (n <= 0) {
            break;
        }
        seen.append(chunk, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(seen, prompt) << "the prompt did not arrive while the key was still awaited";

    const std::string key_line = "piped\n";
    ASSERT_EQ(write(to_program[1], key_line.data(), key_line.size()), static_cast<ssize_t>(key_line.size()));
    close(to_program[1]);
    reader.join();
    EXPECT_EQ(buffer, laid_out("piped"));
    std::fclose(in);
    std::fclose(out);
    close(from_program[0]);
}

}  // namespace
}  // namespace quorvan

// The terminal a key is typed on: whether there is one, typing on it unseen, and what is
// typed, as UTF-8 bytes.
#pragma once

#include <cstdio>
#include <memory>

namespace quorvan {

// Whether the stream `in` reads from a terminal (on Windows: a console).
bool is_terminal(std::FILE* in);

// Turns echo off on the terminal `in` reads from, for its lifetime, and puts the mode
// back after it, also when an interruption ends the process meanwhile (the shared handler
// of platform/interrupt.h puts it back before the process ends).  Changes nothing when
// the mode cannot be read.
class hidden_echo {
public:
    explicit hidden_echo(std::FILE* in);
    ~hidden_echo();
    hidden_echo(const hidden_echo&) = delete;
    hidden_echo& operator=(const hidden_echo&) = delete;

    struct saved_mode;  // the mode to put back, as the system holds it

private:
    std::unique_ptr<saved_mode> saved_;  // empty: the mode was not changed
};

// The bytes read from the stream `in`: from a terminal in UTF-8, whatever the terminal's
// own encoding (on Windows a console is read as UTF-16 and converted), so that a key typed
// on any system is the same bytes; from anything else (a pipe, a file) as they come.  A
// typed line ends with "\n" (on Windows after a "\r").  An interrupted read is tried
// again.  One reader of a stream at a time; what it holds is zeroed when it goes.
class console_reader {
public:
    explicit console_reader(std::FILE* in);
    ~console_reader();
    console_reader(const console_reader&) = delete;
    console_reader& operator=(const console_reader&) = delete;

    // The next byte (0 to 255), or EOF at the end of the input or when a read failed.
    int next();
    // Gives the byte `c` that next() returned last back to a stream that is no terminal,
    // so that it stays unread there; on a terminal it is dropped with the rest of its line.
    void put_back(int c);
    // Whether a read failed (rather than the input ending).
    bool failed() const;

    struct console_state;  // a console's read state, as the system needs it

private:
    std::FILE* in_;
    std::unique_ptr<console_state> console_;  // empty: read through the stream
};

}  // namespace quorvan

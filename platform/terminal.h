// The terminal a key is typed on: whether there is one, typing on it unseen, and what is
// typed, as UTF-8 bytes.
#pragma once

#include <cstdint>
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
// again.
//
// The bytes are a key's: each is read by the system straight into the place the caller
// names, one at a time, past the stream's own buffer, so that no copy of them is left in
// the process but the caller's (on Windows the console's UTF-16 units and their
// conversion are held here, and zeroed when the reader goes).  What the terminal's line
// discipline or the pipe held before is the system's.  The stream must hold nothing
// buffered yet, and one reader reads it at a time.
class console_reader {
public:
    explicit console_reader(std::FILE* in);
    ~console_reader();
    console_reader(const console_reader&) = delete;
    console_reader& operator=(const console_reader&) = delete;

    // Reads the next byte into `into`; false, leaving `into` as it was, at the end of
    // the input or when a read failed.
    bool next(std::uint8_t& into);
    // Gives the byte that next() read last back to a file, so that it stays unread there;
    // on a pipe it is gone (nothing reads the stream after the key), and on a terminal it
    // is dropped with the rest of its line.
    void put_back();
    // Whether a read failed (rather than the input ending).
    bool failed() const { return failed_; }

    struct console_state;  // a console's read state, as the system needs it

private:
    std::FILE* in_;
    std::unique_ptr<console_state> console_;  // empty: no console, the stream's own descriptor
    bool failed_ = false;
};

}  // namespace quorvan

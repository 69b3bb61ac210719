// Pieces the fuzz targets share: carving one input into the values a target needs, a
// check that stops the run loudly, and feeding a buffer to a layout class in pieces.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Unlike assert, never compiled out: a broken property is the finding.
#define FUZZ_CHECK(condition)                                                                  \
    do {                                                                                       \
        if (!(condition)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                      \
        }                                                                                      \
    } while (false)

namespace quorvan::fuzzing {

// Takes fixed-size values from the front of the input; what the input lacks reads as
// zero, so every input, however short, is a valid case.
class input_reader {
public:
    input_reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    template <std::size_t N>
    std::array<std::uint8_t, N> take() {
        std::array<std::uint8_t, N> out{};
        const std::size_t n = std::min(N, size_);
        std::memcpy(out.data(), data_, n);
        data_ += n;
        size_ -= n;
        return out;
    }
    std::uint8_t take_byte() { return take<1>()[0]; }
    const std::uint8_t* rest() const { return data_; }
    std::size_t rest_size() const { return size_; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
};

// Feeds `size` bytes to `sink.update` in pieces whose sizes follow from `pattern`, so
// that a case also tries how blocks are split across calls.  Returns the bytes written.
template <typename Sink>
std::size_t feed_in_pieces(Sink& sink, const std::uint8_t* in, std::size_t size, std::uint8_t pattern,
                           std::uint8_t* out) {
    std::size_t written = 0;
    std::size_t step = pattern % 67 + 1;
    while (size > 0) {
        const std::size_t piece = std::min(size, step);
        written += sink.update(in, piece, out + written);
        in += piece;
        size -= piece;
        step = (step * 5 + pattern) % 97 + 1;
    }
    return written;
}

}  // namespace quorvan::fuzzing

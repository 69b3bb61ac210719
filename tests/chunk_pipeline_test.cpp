// The chunk pipeline: whole files through the real binary at sizes around its chunk
// boundaries, compared with the layout computed in memory by the reference transform;
// and the pipeline itself, with its reading and writing on helpers or on the calling
// thread, on regular files, FIFOs and failing files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "child_process.h"
#include "filecrypt/chunk_pipeline.h"
#include "filecrypt/iv_state.h"
#include "filecrypt_test_support.h"
#include "pipeline_test_support.h"
#include "platform/cores.h"

namespace quorvan::testing {
namespace {

// The file "-c" writes in a fresh directory, computed without the binary.
bytes fresh_directory_encryption(const bytes& plain) {
    const block iv = derive_iv(default_iv, counter_start);
    return reference_cipher().encrypt(plain, iv);
}

TEST(ChunkBoundaries, CommandsMatchTheReferenceAroundEveryChunkEdge) {
    const std::size_t chunk = pipeline_chunk_size;
    const std::size_t sizes[] = {chunk - 33, chunk - 1,      chunk,          chunk + 1,    chunk + 31,
                                 chunk + 32, 2 * chunk - 32, 2 * chunk + 33, 3 * chunk + 7};
    std::uint64_t seed = 1;
    for (const std::size_t size : sizes) {
        scratch_dir dir;
        const bytes plain = random_bytes(size, seed++);
        write_file(dir / "plain", plain);
        const run_result enc = run_quorvan({"-c", "plain", "cipher"}, dir.path(), full_key_line);
        ASSERT_EQ(enc.status, 0) << size << enc.out;
        EXPECT_EQ(read_file(dir / "cipher"), fresh_directory_encryption(plain)) << size;
        const run_result dec = run_quorvan({"-d", "cipher", "back"}, dir.path(), full_key_line);
        ASSERT_EQ(dec.status, 0) << size << dec.out;
        EXPECT_EQ(read_file(dir / "back"), plain) << size;
        EXPECT_EQ(std::filesystem::file_size(dir / "temp.bin"), encrypted_length(size) - block_length)
            << size;
    }
}

// The transfer helpers on real files: order kept across chunks, and each failure named.
TEST(ChunkPipeline, TransformsEveryChunkInOrderAndReportsFailures) {
    scratch_dir dir;
    const bytes data = random_bytes(2 * pipeline_chunk_size + 5, 99);
    write_file(dir / "in", data);
    {
        auto in = input_file::open((dir / "in").string());
        auto out = output_file::open((dir / "out").string());
        ASSERT_TRUE(in && out);
        out->claim();
        const pipeline_sink sinks[] = {{&*out}};
        const auto result =
            run_pipeline(*in, sinks, [](const std::uint8_t* p, std::size_t n, std::uint8_t* o) {
                for (std::size_t i = 0; i < n; ++i) {
                    o[i] = static_cast<std::uint8_t>(p[i] ^ 0x5a);
                }
                return n;
            });
        EXPECT_EQ(result.status, transfer_status::ok);
        ASSERT_TRUE(out->commit());
    }
    bytes expected = data;
    for (auto& b : expected) {
        b ^= 0x5a;
    }
    EXPECT_EQ(read_file(dir / "out"), expected);

    const auto copy = [](std::uint8_t const* p, std::size_t n, std::uint8_t* o) {
        std::memcpy(o, p, n);
        return n;
    };
    {
        auto in = input_file::open((dir / "in").string());
        auto full = output_file::open("/dev/full");
        ASSERT_TRUE(in && full);
        const pipeline_sink sinks[] = {{&*full}};
        EXPECT_EQ(run_pipeline(*in, sinks, copy).status, transfer_status::write_failed);
        full->release();
    }
    {
        auto unreadable = input_file::open(dir.path().string());  // a directory opens but cannot be read
        auto out = output_file::open((dir / "out2").string());
        ASSERT_TRUE(unreadable && out);
        const pipeline_sink sinks[] = {{&*out}};
        EXPECT_EQ(run_pipeline(*unreadable, sinks, copy).status, transfer_status::read_failed);
    }
    {
        auto in = input_file::open((dir / "in").string());
        auto out = output_file::open((dir / "prefix").string());
        ASSERT_TRUE(in && out);
        out->claim();
        EXPECT_EQ(copy_bytes(*in, *out, pipeline_chunk_size + 3), transfer_status::ok);
        ASSERT_TRUE(out->commit());
        EXPECT_EQ(read_file(dir / "prefix"), bytes(data.begin(), data.begin() + pipeline_chunk_size + 3));
    }
    {
        auto in = input_file::open((dir / "in").string());
        auto out = output_file::open((dir / "toolong").string());
        ASSERT_TRUE(in && out);
        out->claim();
        EXPECT_EQ(copy_bytes(*in, *out, data.size() + 1), transfer_status::read_failed);
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "out2"));
    EXPECT_FALSE(std::filesystem::exists(dir / "toolong"));
}

// An output that did not exist is created, and cut to the plaintext, while temp.bin is
// written; one that existed is left alone until the stream is known to be sound.
TEST(ChunkPipeline, DecryptionIntoANewOrAnExistingOutputGivesTheSameFiles) {
    for (const bool existing : {false, true}) {
        scratch_dir dir;
        const bytes plain = random_bytes(pipeline_chunk_size + 45, existing ? 8 : 9);
        write_file(dir / "enc", fresh_directory_encryption(plain));
        if (existing) {
            write_file(dir / "out", random_bytes(3 * pipeline_chunk_size, 10));  // longer than the plaintext
        }
        const run_result r = run_quorvan({"-d", "enc", "out"}, dir.path(), full_key_line);
        EXPECT_EQ(r.status, 0) << existing;
        EXPECT_EQ(read_file(dir / "out"), plain) << existing;
        EXPECT_EQ(std::filesystem::file_size(dir / "temp.bin"),
                  encrypted_length(plain.size()) - block_length);
    }
}

}  // namespace
}  // namespace quorvan::testing

namespace quorvan::testing {
namespace {

constexpr pipeline_threads both_placements[] = {pipeline_threads::helpers, pipeline_threads::calling_thread};

// Every sink gets the first `limit` bytes of the transformed stream, in order, across
// the chunk edges: a sink taking nothing, less than a chunk, exactly one, across an edge,
// one byte short of the next edge, and more than there is.
TEST(ChunkPipeline, EverySinkTakesItsPrefixOfTheStreamInOrder) {
    const std::uint64_t chunk = pipeline_chunk_size;
    scratch_dir dir;
    const bytes data = random_bytes(2 * pipeline_chunk_size + 45, 41);
    write_file(dir / "in", data);
    const bytes stream = block_stream(data);
    const std::vector<std::vector<std::uint64_t>> cases = {
        {unlimited},
        {0, unlimited},
        {1000, chunk + 17, stream.size() + 100},
        {chunk, 0, 2 * chunk - 1},
    };
    for (const pipeline_threads threads : both_placements) {
        for (const auto& limits : cases) {
            const std::string what = threads_name(threads) + ", " + std::to_string(limits.size()) + " sinks";
            auto in = input_file::open((dir / "in").string());
            ASSERT_TRUE(in);
            sink_files out(dir, limits);
            EXPECT_EQ(run_blocks(*in, out, threads).status, transfer_status::ok) << what;
            out.commit();
            out.expect_prefixes(stream, what);
        }
    }
}

// The threads alive in this process.
std::size_t thread_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        ++n;
    }
    return n;
}

// An input smaller than a chunk is done on the calling thread alone; from one chunk on,
// reading and every sink that takes bytes have helpers (given more than one core).  The
// bytes are the same either way.
TEST(ChunkPipeline, OnlyAnInputOfAChunkOrMoreGetsHelpers) {
    const std::size_t chunk = pipeline_chunk_size;
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, chunk - 1, chunk, chunk + 1}) {
        scratch_dir dir;
        const bytes data = random_bytes(size, size + 3);
        write_file(dir / "in", data);
        auto in = input_file::open((dir / "in").string());
        ASSERT_TRUE(in);
        sink_files out(dir, {unlimited, 5, 0});
        const std::size_t before = thread_count();
        std::size_t most = 0;
        block_transform blocks;
        const auto result =
            run_pipeline(*in, out.sinks, [&](const std::uint8_t* p, std::size_t n, std::uint8_t* o) {
                most = std::max(most, thread_count());
                return blocks(p, n, o);
            });
        EXPECT_EQ(result.status, transfer_status::ok) << size;
        out.commit();
        out.expect_prefixes(block_stream(data), std::to_string(size) + " bytes");
        if (size < chunk) {
            EXPECT_EQ(most, before) << size;
        } else if (usable_cores() > 1) {
            // The writers of the two sinks that take bytes wait for the first chunk; the
            // reader may already have read the whole input.
            EXPECT_GE(most, before + 2) << size;
        }
    }
}

// A write failure on a required sink stops the run and names the sink, wherever it is
// in the list; one on a sink that is not required drops that sink alone, and the others
// get the whole stream.  A sink that takes nothing is never written, so cannot fail.  A
// read failure is reported as one.
TEST(ChunkPipeline, AFailingSinkIsNamedOrDroppedAndAFailedReadReported) {
    scratch_dir dir;
    const bytes data = random_bytes(2 * pipeline_chunk_size + 5, 43);
    write_file(dir / "in", data);
    struct sink_case {
        bool full;  // /dev/full, else a regular file
        std::uint64_t limit;
        bool required;
    };
    struct failing_case {
        std::vector<sink_case> sinks;
        pipeline_result result;  // `dropped` is checked only with status ok
    };
    const failing_case cases[] = {
        {{{true, unlimited, true}}, {transfer_status::write_failed, 0, 0}},
        {{{false, unlimited, true}, {true, unlimited, true}}, {transfer_status::write_failed, 1, 0}},
        {{{true, 0, true}, {false, unlimited, true}, {true, pipeline_chunk_size + 1, true}},
         {transfer_status::write_failed, 2, 0}},
        {{{true, unlimited, false}, {false, unlimited, true}}, {transfer_status::ok, 0, 0b1}},
        {{{false, unlimited, true}, {true, pipeline_chunk_size, false}, {true, 0, false}},
         {transfer_status::ok, 0, 0b10}},
    };
    for (const pipeline_threads threads : both_placements) {
        for (const auto& c : cases) {
            const std::string what = threads_name(threads) + ", " + std::to_string(c.sinks.size()) + " sinks";
            auto in = input_file::open((dir / "in").string());
            ASSERT_TRUE(in);
            std::vector<output_file> files;
            for (std::size_t i = 0; i < c.sinks.size(); ++i) {
                auto f = c.sinks[i].full ? output_file::open("/dev/full")
                                         : output_file::open((dir / ("out" + std::to_string(i))).string());
                ASSERT_TRUE(f);
                if (!c.sinks[i].full) {
                    f->claim();  // written from its start, cut to what this run wrote
                }
                files.push_back(std::move(*f));
            }
            std::vector<pipeline_sink> sinks;
            for (std::size_t i = 0; i < files.size(); ++i) {
                sinks.push_back({&files[i], c.sinks[i].limit, c.sinks[i].required});
            }
            const auto result = run_pipeline(*in, sinks, block_transform(), threads);
            EXPECT_EQ(result.status, c.result.status) << what;
            if (c.result.status == transfer_status::ok) {
                EXPECT_EQ(result.dropped, c.result.dropped) << what;
            } else {
                EXPECT_EQ(result.failed_sink, c.result.failed_sink) << what;
            }
            for (std::size_t i = 0; i < files.size(); ++i) {
                if (c.sinks[i].full) {
                    files[i].release();
                    continue;
                }
                EXPECT_TRUE(files[i].commit()) << what;
                if (c.result.status == transfer_status::ok) {
                    EXPECT_TRUE(read_file(dir / ("out" + std::to_string(i))) == block_stream(data)) << what;
                }
            }
        }
        auto unreadable = input_file::open(dir.path().string());  // a directory opens but cannot be read
        ASSERT_TRUE(unreadable);
        sink_files out(dir, {unlimited, 7});
        EXPECT_EQ(run_blocks(*unreadable, out, threads).status, transfer_status::read_failed);
        out.commit();
        out.expect_prefixes({}, "unreadable input, " + threads_name(threads));
    }
}

// Writes to a FIFO from a thread of its own: `pieces` one after another with a pause
// between them, as fast as the reader takes them; then closes it, or with `hold_open`
// keeps it open until release().  A released feeder stops writing, even in the middle of
// a piece the reader no longer reads, and one not released within a minute closes the
// FIFO of its own accord.
class fifo_feeder {
public:
    fifo_feeder(const std::filesystem::path& fifo, std::vector<bytes> pieces, bool hold_open)
        : deadline_(std::chrono::steady_clock::now() + std::chrono::minutes(1)),
          thread_([this, fifo, pieces = std::move(pieces), hold_open] {
              const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);  // waits for the reader
              fcntl(fd, F_SETFL, O_NONBLOCK);
              for (const bytes& piece : pieces) {
                  if (!feed(fd, piece)) {
                      break;
                  }
                  std::this_thread::sleep_for(std::chrono::milliseconds(20));
              }
              if (hold_open) {
                  std::unique_lock lock(mutex_);
                  released_.wait_until(lock, deadline_, [this] { return release_; });
                  timed_out_ = !release_;
              }
              ::close(fd);
          }) {}
    ~fifo_feeder() { release(); }
    fifo_feeder(const fifo_feeder&) = delete;
    fifo_feeder& operator=(const fifo_feeder&) = delete;

    // Ends the feeder and waits for it; false when it had to close the FIFO of its own
    // accord.
    bool release() {
        {
            const std::lock_guard lock(mutex_);
            release_ = true;
        }
        released_.notify_all();
        if (thread_.joinable()) {
            thread_.join();
        }
        return !timed_out_;
    }

private:
    // Writes `data` as the reader makes room; false when released or out of time first.
    bool feed(int fd, const bytes& data) {
        std::size_t done = 0;
        while (done < data.size()) {
            {
                const std::lock_guard lock(mutex_);
                if (release_ || std::chrono::steady_clock::now() > deadline_) {
                    timed_out_ = !release_;
                    return false;
                }
            }
            pollfd room{fd, POLLOUT, 0};
            poll(&room, 1, 10);
            const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
            } else if (errno != EAGAIN && errno != EINTR) {
                ADD_FAILURE() << "writing the FIFO failed";
                return false;
            }
        }
        return true;
    }

    const std::chrono::steady_clock::time_point deadline_;
    std::mutex mutex_;
    std::condition_variable released_;
    bool release_ = false;
    bool timed_out_ = false;
    std::thread thread_;  // last: it starts once the members it uses exist
};

bytes slice(const bytes& data, std::size_t from, std::size_t to) {
    return bytes(data.begin() + static_cast<std::ptrdiff_t>(from),
                 data.begin() + static_cast<std::ptrdiff_t>(to));
}

// A sink that is not required and fails on its helper after the transform has produced
// the last chunk: the transform waits for every sink to be through, and the dropped one
// must wake it.  The sink is a FIFO whose reader takes a little of the first chunk, so
// that its writer is held there while the rest of the run ends, then leaves.
TEST(ChunkPipeline, ASinkDroppedAfterTheLastChunkStillEndsTheRun) {
    scratch_dir dir;
    const bytes data = random_bytes(2 * pipeline_chunk_size + 5, 44);
    write_file(dir / "in", data);
    ASSERT_EQ(mkfifo((dir / "out.fifo").c_str(), 0600), 0);
    const int reader = ::open((dir / "out.fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    auto in = input_file::open((dir / "in").string());
    auto regular = output_file::open((dir / "out").string());
    auto fifo = output_file::open((dir / "out.fifo").string());
    ASSERT_TRUE(in && regular && fifo);
    const sigpipe_ignored no_sigpipe;
    const pipeline_sink sinks[] = {{&*regular}, {&*fifo, unlimited, false}};
    auto run = std::async(std::launch::async, [&] {
        return run_pipeline(*in, sinks, block_transform(), pipeline_threads::helpers);
    });
    std::size_t taken = 0;
    while (taken < (std::size_t{64} << 10) &&
           run.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
        std::uint8_t piece[4096];
        const ssize_t n = read(reader, piece, sizeof piece);
        taken += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the rest of the run ends meanwhile
    close(reader);
    if (run.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "the run still waits for the dropped sink";
        std::_Exit(1);  // its threads wait for ever: nothing else can end this test
    }
    const pipeline_result result = run.get();
    EXPECT_EQ(result.status, transfer_status::ok);
    EXPECT_EQ(result.dropped, 0b10U);
    fifo->release();
    EXPECT_TRUE(regular->commit());
    EXPECT_TRUE(read_file(dir / "out") == block_stream(data));
}

// The run records the calling thread's waits for a writer: here the writer of a FIFO
// whose reader starts only a while after the transform has filled every output buffer,
// so that the caller must wait that long for one.  Its own time away from its core does
// not count: a transform that sleeps on every chunk, between a reader and a writer that
// keep up, leaves at most the waits for the first read and the last write.
TEST(ChunkPipeline, TheCallersWaitsForAWriterAreRecordedAndItsOwnTimeIsNot) {
    constexpr int chunks = 5;
    constexpr auto held = std::chrono::milliseconds(100);
    scratch_dir dir;
    const bytes data = random_bytes(chunks * pipeline_chunk_size - 7, 46);
    write_file(dir / "in", data);
    {
        ASSERT_EQ(mkfifo((dir / "out.fifo").c_str(), 0600), 0);
        const int reader = ::open((dir / "out.fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        auto in = input_file::open((dir / "in").string());
        auto fifo = output_file::open((dir / "out.fifo").string());
        ASSERT_TRUE(in && fifo);
        const sigpipe_ignored no_sigpipe;
        const pipeline_sink sinks[] = {{&*fifo}};
        std::atomic<int> transformed{0};
        caller_waits waits;
        auto run = std::async(std::launch::async, [&] {
            block_transform blocks;
            return run_pipeline(
                *in, sinks,
                [&](const std::uint8_t* p, std::size_t n, std::uint8_t* o) {
                    ++transformed;
                    return blocks(p, n, o);
                },
                pipeline_threads::helpers, &waits);
        });
        while (transformed.load() < 3) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::this_thread::sleep_for(held);
        bytes got;
        while (run.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
            std::uint8_t piece[65536];
            const ssize_t n = read(reader, piece, sizeof piece);
            if (n > 0) {
                got.insert(got.end(), piece, piece + n);
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        close(reader);
        EXPECT_EQ(run.get().status, transfer_status::ok);
        fifo->release();
        EXPECT_GE(waits.count, 1U);
        EXPECT_GE(waits.total, held / 2) << "the caller waited for the held writer";
    }
    {
        auto in = input_file::open((dir / "in").string());
        auto out = output_file::open((dir / "out").string());
        ASSERT_TRUE(in && out);
        const pipeline_sink sinks[] = {{&*out}};
        caller_waits waits;
        block_transform blocks;
        const pipeline_result result = run_pipeline(
            *in, sinks,
            [&](const std::uint8_t* p, std::size_t n, std::uint8_t* o) {
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
                return blocks(p, n, o);
            },
            pipeline_threads::helpers, &waits);
        EXPECT_EQ(result.status, transfer_status::ok);
        EXPECT_TRUE(out->commit());
        EXPECT_TRUE(read_file(dir / "out") == block_stream(data));
        EXPECT_LE(waits.count, 2U) << "the transform's own sleeps were taken for waits";
    }
}

// A FIFO is read until its writer closes it, whatever pieces the data comes in.  A run
// that fails on a sink returns while the writer, still holding the FIFO open, sends
// nothing more.
TEST(ChunkPipeline, AFifoIsReadToItsEndAndLeftWhenTheRunFails) {
    const std::size_t chunk = pipeline_chunk_size;
    for (const pipeline_threads threads : both_placements) {
        scratch_dir dir;
        const auto fifo = dir / "fifo";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        const bytes data = random_bytes(2 * chunk + 77, 45);
        {
            fifo_feeder feeder(
                fifo,
                {slice(data, 0, 1000), slice(data, 1000, chunk + 5), slice(data, chunk + 5, data.size())},
                false);
            auto in = input_file::open(fifo.string());
            ASSERT_TRUE(in);
            sink_files out(dir, {unlimited, chunk + 3});
            EXPECT_EQ(run_blocks(*in, out, threads).status, transfer_status::ok) << threads_name(threads);
            out.commit();
            out.expect_prefixes(block_stream(data), "FIFO, " + threads_name(threads));
        }
        {
            fifo_feeder feeder(fifo, {slice(data, 0, chunk + 1)}, true);
            auto in = input_file::open(fifo.string());
            auto full = output_file::open("/dev/full");
            ASSERT_TRUE(in && full);
            const pipeline_sink sinks[] = {{&*full}};
            const auto result = run_pipeline(*in, sinks, block_transform(), threads);
            EXPECT_EQ(result.status, transfer_status::write_failed);
            EXPECT_TRUE(feeder.release())
                << "the run returned only once the FIFO closed, " << threads_name(threads);
            full->release();
        }
    }
}

}  // namespace
}  // namespace quorvan::testing

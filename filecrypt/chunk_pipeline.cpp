#include "filecrypt/chunk_pipeline.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <utility>

#include "platform/cores.h"
#include "platform/threads.h"

namespace quorvan {
namespace {

// Buffers per side with helpers: one in the reader or a writer, one in the transform,
// one waiting, so that neither side stalls on the other's jitter.
constexpr std::size_t helper_in_flight = 3;
// The fewest with which reading, transforming and writing still overlap.
constexpr std::size_t fewest_in_flight = 2;
// Input bytes per chunk on the calling thread alone, where each chunk is read,
// transformed and written on one core: a chunk and its output that fit that core's own
// cache (512 KiB here) made runs 10% (encryption) to 35% (decryption) faster than
// chunks of pipeline_chunk_size.
constexpr std::size_t calling_thread_chunk = std::size_t{256} << 10;
// Without room for that, the calling thread works through smaller chunks, down to this
// size, before the run gives up for memory.
constexpr std::size_t smallest_chunk = std::size_t{64} << 10;
constexpr std::size_t chunk_shrink_factor = 4;
// How often a reader waiting on a pipe looks whether the run was abandoned.
constexpr int abandon_poll_ms = 100;

std::size_t round_up_to_pages(std::size_t size) {
    static const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return (size + page - 1) / page * page;
}

// The buffers of a run in one anonymous mapping: `count` input buffers of `chunk` bytes
// and as many output buffers with the transform's slack, every one starting on a page.
// A read into a page-aligned buffer copies out of the page cache several times faster
// than into one that starts mid-page.  The pages are left untouched (the kernel maps
// them as the reads and transforms first write them), so room set aside for a large
// file costs a small one nothing.
class chunk_buffers {
public:
    // nullopt when the address space has no room for them.
    static std::optional<chunk_buffers> map(std::size_t count, std::size_t chunk) {
        const std::size_t in_stride = round_up_to_pages(chunk);
        const std::size_t out_stride = round_up_to_pages(chunk + pipeline_output_slack);
        const std::size_t length = count * (in_stride + out_stride);
        void* base = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base == MAP_FAILED) {
            return std::nullopt;
        }
        return chunk_buffers(static_cast<std::uint8_t*>(base), length, count, chunk, in_stride, out_stride);
    }

    chunk_buffers(chunk_buffers&& other) noexcept
        : base_(std::exchange(other.base_, nullptr)),
          length_(other.length_),
          count_(other.count_),
          chunk_(other.chunk_),
          in_stride_(other.in_stride_),
          out_stride_(other.out_stride_) {}
    chunk_buffers& operator=(chunk_buffers&&) = delete;
    chunk_buffers(const chunk_buffers&) = delete;
    chunk_buffers& operator=(const chunk_buffers&) = delete;
    ~chunk_buffers() {
        if (base_ != nullptr) {
            munmap(base_, length_);
        }
    }

    std::size_t count() const { return count_; }
    std::size_t chunk() const { return chunk_; }
    std::uint8_t* input(std::size_t slot) const { return base_ + slot * in_stride_; }
    std::uint8_t* output(std::size_t slot) const { return base_ + count_ * in_stride_ + slot * out_stride_; }

private:
    chunk_buffers(std::uint8_t* base, std::size_t length, std::size_t count, std::size_t chunk,
                  std::size_t in_stride, std::size_t out_stride)
        : base_(base),
          length_(length),
          count_(count),
          chunk_(chunk),
          in_stride_(in_stride),
          out_stride_(out_stride) {}

    std::uint8_t* base_;
    std::size_t length_;
    std::size_t count_;
    std::size_t chunk_;
    std::size_t in_stride_;
    std::size_t out_stride_;
};

// A chunk as read: its size in the input buffer of its slot, and whether the input ends
// with it, by its end or by a failure.
struct input_chunk {
    std::size_t size = 0;
    bool last = false;
    bool failed = false;
};

// A chunk as transformed: its size in the output buffer of its slot, and where it
// starts in the transformed stream.
struct output_chunk {
    std::uint64_t offset = 0;
    std::size_t size = 0;
};

// One sink of the run and how far it got.  Once `complete`, it takes no more (its limit
// is reached, or it is dropped) and holds no output buffer back.  A sink that is not
// required is dropped when a write to it fails.
struct sink_state {
    const pipeline_sink* sink = nullptr;
    std::size_t index = 0;
    std::uint64_t written = 0;  // chunks it is through with, when it has a writer of its own
    bool complete = false;
    bool dropped = false;
};

// Writes the bytes of `out` that fall within the sink's limit; false when the write
// fails.  A sink that is not complete has never got past its limit: the chunk that
// reaches it sets `reached`.
bool write_within_limit(const sink_state& s, const output_chunk& out, const std::uint8_t* bytes,
                        bool& reached) {
    const std::uint64_t room = s.sink->limit - out.offset;
    const auto part = static_cast<std::size_t>(std::min<std::uint64_t>(room, out.size));
    if (part > 0 && !s.sink->file->write_all(bytes, part)) {
        return false;
    }
    reached = out.offset + part == s.sink->limit;
    return true;
}

// A read that got less than a chunk, or failed, was the last.
input_chunk chunk_read(const read_result& got, std::size_t chunk) {
    return {got.size, !got.ok || got.size < chunk, !got.ok};
}

// `result` with the sinks the run dropped, read once its helpers are gone.
pipeline_result with_dropped(pipeline_result result, std::span<const sink_state> sinks) {
    for (const sink_state& s : sinks) {
        if (s.dropped) {
            result.dropped |= 1U << s.index;
        }
    }
    return result;
}

// One run with helpers.  Chunks are numbered from 0 in input order and chunk n uses the
// buffers of slot n % slots_: the reader may fill chunk n once the transform is done
// with chunk n - slots_, and the transform may produce chunk n once every sink on a
// helper is through with chunk n - slots_.  So order is kept by construction and no
// buffer is ever shared between two stages.  Every thread waits on a condition of its
// own, so that a hand-over wakes only the thread it concerns.
class pipeline_run {
public:
    pipeline_run(input_file& input, std::span<sink_state> sinks, const chunk_transform& transform,
                 const chunk_buffers& buffers)
        : input_(input), sinks_(sinks), transform_(transform), buffers_(buffers), slots_(buffers.count()) {}
    pipeline_run(const pipeline_run&) = delete;
    pipeline_run& operator=(const pipeline_run&) = delete;
    ~pipeline_run() {
        abandon();
        for (std::optional<helper_thread>& writer : writers_) {
            writer.reset();
        }
        reader_.reset();
    }

    // Puts the writers of the sinks that take bytes, then the reader, on helpers, as far
    // as they start; false when not one starts.  The writers first: each write costs
    // more than the read of a chunk.  The captures fit std::function's own storage, so
    // starting one allocates nothing that could throw.
    bool start_helpers() {
        bool any = false;
        for (sink_state& s : sinks_) {
            if (!s.complete) {
                writers_[s.index] = helper_thread::start([this, state = &s] { write_on_helper(*state); });
                any = any || writers_[s.index].has_value();
            }
        }
        reader_ = helper_thread::start([this] { read_on_helper(); });
        return any || reader_.has_value();
    }

    pipeline_result execute() {
        std::uint64_t stream_size = 0;
        for (std::uint64_t n = 0;; ++n) {
            const std::size_t slot = n % slots_;
            input_chunk in;
            if (reader_) {
                if (!wait_for_main([&] { return filled_ > n; })) {
                    return failed_write();
                }
                in = read_chunks_[slot];
            } else {
                in = chunk_read(input_.read(buffers_.input(slot), buffers_.chunk()), buffers_.chunk());
            }
            if (in.failed) {
                return {transfer_status::read_failed, 0, 0};
            }
            if (!wait_for_main([&] { return output_free(n); })) {
                return failed_write();
            }
            const output_chunk out{stream_size,
                                   transform_(buffers_.input(slot), in.size, buffers_.output(slot))};
            stream_size += out.size;
            {
                const std::lock_guard lock(mutex_);
                written_chunks_[slot] = out;
                produced_ = n + 1;
            }
            reader_wakes_.notify_one();
            for (const sink_state& s : sinks_) {
                writer_wakes_[s.index].notify_one();
            }
            for (sink_state& s : sinks_) {
                if (!writers_[s.index] && !s.complete && !write_on_caller(s, out, buffers_.output(slot))) {
                    return failed_write();
                }
            }
            if (in.last) {
                break;
            }
        }
        if (!wait_for_main([&] { return all_written(); })) {
            return failed_write();
        }
        return {};
    }

private:
    // Waits under the mutex until `ready()` or the run is abandoned; false when abandoned.
    template <typename Ready>
    bool wait_for_main(const Ready& ready) {
        std::unique_lock lock(mutex_);
        main_wakes_.wait(lock, [&] { return ready() || abandoned_.load(); });
        return !abandoned_.load();
    }

    // Tells every helper to leave, whatever it is waiting for.
    void abandon() {
        {
            const std::lock_guard lock(mutex_);
            abandoned_.store(true);
        }
        wake_everyone();
    }

    void wake_everyone() {
        main_wakes_.notify_one();
        reader_wakes_.notify_one();
        for (std::condition_variable& wakes : writer_wakes_) {
            wakes.notify_one();
        }
    }

    // Only a failing required sink abandons a run before it ends.
    pipeline_result failed_write() const { return {transfer_status::write_failed, *failed_sink_, 0}; }

    // After a failed write to `s`: drops it if it is not required and returns true;
    // otherwise abandons the run, naming it unless another sink failed first.
    bool goes_on_without(sink_state& s) {
        bool dropped = false;
        {
            const std::lock_guard lock(mutex_);
            if (!s.sink->required) {
                s.dropped = true;
                s.complete = true;
                dropped = true;
            } else {
                if (!failed_sink_) {
                    failed_sink_ = s.index;
                }
                abandoned_.store(true);
            }
        }
        // A dropped sink holds no buffer back any more: a transform waiting for its
        // output buffer, or for every sink to be through, must look again.
        wake_everyone();
        return dropped;
    }

    // Writes `out` to a sink without a helper; false when the run cannot go on.
    bool write_on_caller(sink_state& s, const output_chunk& out, const std::uint8_t* bytes) {
        bool reached = false;
        if (!write_within_limit(s, out, bytes, reached)) {
            return goes_on_without(s);
        }
        if (reached) {
            const std::lock_guard lock(mutex_);
            s.complete = true;
        }
        return true;
    }

    void read_on_helper() {
        for (std::uint64_t n = 0;; ++n) {
            const std::size_t slot = n % slots_;
            {
                std::unique_lock lock(mutex_);
                // The transform has handed back the input buffer of chunk n - slots_.
                reader_wakes_.wait(lock, [&] { return n < produced_ + slots_ || abandoned_.load(); });
                if (abandoned_.load()) {
                    return;
                }
            }
            input_chunk in;
            if (input_.is_regular()) {
                in = chunk_read(input_.read(buffers_.input(slot), buffers_.chunk()), buffers_.chunk());
            } else {
                const std::optional<read_result> got =
                    input_.read_watching(buffers_.input(slot), buffers_.chunk(), abandoned_, abandon_poll_ms);
                if (!got) {
                    return;
                }
                in = chunk_read(*got, buffers_.chunk());
            }
            {
                const std::lock_guard lock(mutex_);
                read_chunks_[slot] = in;
                filled_ = n + 1;
            }
            main_wakes_.notify_one();
            if (in.last) {
                return;
            }
        }
    }

    void write_on_helper(sink_state& s) {
        std::condition_variable& wakes = writer_wakes_[s.index];
        for (;;) {
            output_chunk out;
            const std::uint8_t* bytes = nullptr;
            {
                std::unique_lock lock(mutex_);
                wakes.wait(lock, [&] { return produced_ > s.written || abandoned_.load(); });
                if (abandoned_.load()) {
                    return;
                }
                const std::size_t slot = s.written % slots_;
                out = written_chunks_[slot];
                bytes = buffers_.output(slot);
            }
            bool reached = false;
            if (!write_within_limit(s, out, bytes, reached)) {
                goes_on_without(s);
                return;
            }
            {
                const std::lock_guard lock(mutex_);
                ++s.written;
                s.complete = reached;
            }
            main_wakes_.notify_one();
            if (reached) {
                return;
            }
        }
    }

    bool output_free(std::uint64_t n) const {
        return std::all_of(sinks_.begin(), sinks_.end(), [&](const sink_state& s) {
            return !writers_[s.index] || s.complete || n < s.written + slots_;
        });
    }

    bool all_written() const {
        return std::all_of(sinks_.begin(), sinks_.end(), [&](const sink_state& s) {
            return !writers_[s.index] || s.complete || s.written == produced_;
        });
    }

    input_file& input_;
    std::span<sink_state> sinks_;
    const chunk_transform& transform_;
    const chunk_buffers& buffers_;
    const std::size_t slots_;  // buffers in use per side: all of them

    std::mutex mutex_;
    // Who waits on what: the transform on a filled chunk, a free output slot or the end
    // of the writes; the reader on a free input slot; each writer on a produced chunk.
    std::condition_variable main_wakes_;
    std::condition_variable reader_wakes_;
    std::array<std::condition_variable, max_pipeline_sinks> writer_wakes_;
    std::uint64_t filled_ = 0;    // chunks the reader handed over
    std::uint64_t produced_ = 0;  // chunks transformed: their input buffers are free again
    std::array<input_chunk, helper_in_flight> read_chunks_{};
    std::array<output_chunk, helper_in_flight> written_chunks_{};
    std::optional<std::size_t> failed_sink_;
    // Set under mutex_; read without it by a reader waiting on a pipe.
    std::atomic<bool> abandoned_{false};
    std::array<std::optional<helper_thread>, max_pipeline_sinks> writers_;  // empty: written by the caller
    std::optional<helper_thread> reader_;                                   // empty: read by the caller
};

// A run with helpers, as far as they start; nullopt when not one does.
std::optional<pipeline_result> run_with_helpers(input_file& input, std::span<sink_state> sinks,
                                                const chunk_transform& transform,
                                                const chunk_buffers& buffers) {
    pipeline_result result;
    {
        pipeline_run run(input, sinks, transform, buffers);
        if (!run.start_helpers()) {
            return std::nullopt;
        }
        result = run.execute();
    }
    return with_dropped(result, sinks);
}

// Everything on the calling thread, one chunk at a time in the one slot of `buffers`.
pipeline_result run_on_calling_thread(input_file& input, std::span<sink_state> sinks,
                                      const chunk_transform& transform, const chunk_buffers& buffers) {
    std::uint64_t stream_size = 0;
    for (;;) {
        const input_chunk in = chunk_read(input.read(buffers.input(0), buffers.chunk()), buffers.chunk());
        if (in.failed) {
            return {transfer_status::read_failed, 0, 0};
        }
        const output_chunk out{stream_size, transform(buffers.input(0), in.size, buffers.output(0))};
        stream_size += out.size;
        for (sink_state& s : sinks) {
            if (s.complete) {
                continue;
            }
            bool reached = false;
            if (!write_within_limit(s, out, buffers.output(0), reached)) {
                if (s.sink->required) {
                    return with_dropped({transfer_status::write_failed, s.index, 0}, sinks);
                }
                s.dropped = true;
                reached = true;
            }
            s.complete = reached;
        }
        if (in.last) {
            return with_dropped({}, sinks);
        }
    }
}

}  // namespace

unsigned transform_threads(std::size_t sinks) {
    const unsigned cores = usable_cores();
    const auto helpers = static_cast<unsigned>(std::min(sinks, max_pipeline_sinks) + 1);
    return std::max(cores > helpers ? cores - helpers : 1U, std::min(cores, 2U));
}

pipeline_result run_pipeline(input_file& input, std::span<const pipeline_sink> sinks,
                             const chunk_transform& transform, pipeline_threads threads) {
    const std::unique_ptr<sink_state[]> states(new (std::nothrow) sink_state[sinks.size()]);
    if (!states) {
        return {transfer_status::no_memory, 0, 0};
    }
    for (std::size_t i = 0; i < sinks.size(); ++i) {
        states[i].sink = &sinks[i];
        states[i].index = i;
        states[i].complete = sinks[i].limit == 0;
    }
    const std::span<sink_state> tracked(states.get(), sinks.size());

    const bool small = input.is_regular() && input.size() < pipeline_chunk_size;
    if (threads == pipeline_threads::helpers ||
        (threads == pipeline_threads::chosen && !small && usable_cores() > 1)) {
        for (const std::size_t count : {helper_in_flight, fewest_in_flight}) {
            if (const auto buffers = chunk_buffers::map(count, pipeline_chunk_size)) {
                if (auto result = run_with_helpers(input, tracked, transform, *buffers)) {
                    return *result;
                }
                break;  // no helper starts: the calling thread does it all, in its own chunks
            }
        }
    }
    // A file smaller than a chunk has buffers of its size, and one byte more, so that
    // the first read already ends short.
    std::size_t chunk = calling_thread_chunk;
    if (input.is_regular() && input.size() < chunk) {
        chunk = static_cast<std::size_t>(input.size()) + 1;
    }
    for (;;) {
        if (const auto buffers = chunk_buffers::map(1, chunk)) {
            return run_on_calling_thread(input, tracked, transform, *buffers);
        }
        if (chunk <= smallest_chunk) {
            return {transfer_status::no_memory, 0, 0};
        }
        chunk = std::max(chunk / chunk_shrink_factor, smallest_chunk);
    }
}

}  // namespace quorvan

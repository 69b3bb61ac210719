#include "filecrypt/threaded_run.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/threads.h"

namespace quorvan::pipeline {
namespace {

// How often a reader waiting on a pipe looks whether the run was abandoned.
constexpr int abandon_poll_ms = 100;

// One run with helpers.  Chunks are numbered from 0 in input order and chunk n uses the
// buffers of slot n % slots_: the reader may fill chunk n once the transform is done
// with chunk n - slots_, and the transform may produce chunk n once every sink on a
// helper is through with chunk n - slots_.  So order is kept by construction and no
// buffer is ever shared between two stages.  Every thread waits on a condition of its
// own, so that a hand-over wakes only the thread it concerns.
class pipeline_run {
public:
    pipeline_run(input_file& input, std::span<sink_state> sinks, const chunk_transform& transform,
                 const chunk_buffers& buffers, caller_waits* waits)
        : input_(input),
          sinks_(sinks),
          transform_(transform),
          buffers_(buffers),
          slots_(buffers.count()),
          waits_(waits) {}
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
                transformed_chunks_[slot] = out;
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
    // A wait that sleeps is recorded, with its length: that is the caller waiting for the
    // reader or a writer, which no other measure tells apart from the caller losing its
    // core to the helpers it has just woken.
    template <typename Ready>
    bool wait_for_main(const Ready& ready) {
        const auto go_on = [&] { return ready() || abandoned_.load(); };
        std::unique_lock lock(mutex_);
        if (!go_on()) {
            const auto slept = std::chrono::steady_clock::now();
            main_wakes_.wait(lock, go_on);
            if (waits_ != nullptr) {
                ++waits_->count;
                waits_->total += std::chrono::steady_clock::now() - slept;
            }
        }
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

    // Records what a write left `s` as, under the lock, and wakes whoever a dropped sink
    // held back; false when it failed on a required sink, which abandons the run, naming
    // that sink unless another one failed first.
    bool record_or_abandon(sink_state& s, sink_write outcome) {
        if (outcome == sink_write::taken) {
            return true;
        }
        {
            const std::lock_guard lock(mutex_);
            mark_sink(s, outcome);
            if (outcome == sink_write::failed) {
                if (!failed_sink_) {
                    failed_sink_ = s.index;
                }
                abandoned_.store(true);
            }
        }
        if (outcome != sink_write::reached) {
            // A dropped sink holds no buffer back any more: a transform waiting for its
            // output buffer, or for every sink to be through, must look again.
            wake_everyone();
        }
        return outcome != sink_write::failed;
    }

    // Writes `out` to a sink without a helper; false when the run cannot go on.
    bool write_on_caller(sink_state& s, const output_chunk& out, const std::uint8_t* bytes) {
        return record_or_abandon(s, write_to_sink(s, out, bytes));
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
                wakes.wait(lock, [&] { return produced_ > s.chunks_written || abandoned_.load(); });
                if (abandoned_.load()) {
                    return;
                }
                const std::size_t slot = s.chunks_written % slots_;
                out = transformed_chunks_[slot];
                bytes = buffers_.output(slot);
            }
            const sink_write outcome = write_to_sink(s, out, bytes);
            if (outcome == sink_write::failed || outcome == sink_write::dropped) {
                record_or_abandon(s, outcome);
                return;
            }
            {
                const std::lock_guard lock(mutex_);
                ++s.chunks_written;
                mark_sink(s, outcome);
            }
            main_wakes_.notify_one();
            if (outcome == sink_write::reached) {
                return;
            }
        }
    }

    bool output_free(std::uint64_t n) const {
        return std::all_of(sinks_.begin(), sinks_.end(), [&](const sink_state& s) {
            return !writers_[s.index] || s.complete || n < s.chunks_written + slots_;
        });
    }

    bool all_written() const {
        return std::all_of(sinks_.begin(), sinks_.end(), [&](const sink_state& s) {
            return !writers_[s.index] || s.complete || s.chunks_written == produced_;
        });
    }

    input_file& input_;
    std::span<sink_state> sinks_;
    const chunk_transform& transform_;
    const chunk_buffers& buffers_;
    const std::size_t slots_;  // buffers in use per side: all of them
    caller_waits* const waits_;

    std::mutex mutex_;
    // Who waits on what: the transform on a filled chunk, a free output slot or the end
    // of the writes; the reader on a free input slot; each writer on a produced chunk.
    std::condition_variable main_wakes_;
    std::condition_variable reader_wakes_;
    std::array<std::condition_variable, max_pipeline_sinks> writer_wakes_;
    std::uint64_t filled_ = 0;    // chunks the reader handed over
    std::uint64_t produced_ = 0;  // chunks transformed: their input buffers are free again
    std::array<input_chunk, helper_in_flight> read_chunks_{};
    // By slot: the chunks transformed and not yet written by every sink's writer.
    std::array<output_chunk, helper_in_flight> transformed_chunks_{};
    std::optional<std::size_t> failed_sink_;
    // Set under mutex_; read without it by a reader waiting on a pipe.
    std::atomic<bool> abandoned_{false};
    std::array<std::optional<helper_thread>, max_pipeline_sinks> writers_;  // empty: written by the caller
    std::optional<helper_thread> reader_;                                   // empty: read by the caller
};

}  // namespace

std::optional<pipeline_result> run_with_helpers(input_file& input, std::span<sink_state> sinks,
                                                const chunk_transform& transform,
                                                const chunk_buffers& buffers, caller_waits* waits) {
    pipeline_result result;
    {
        pipeline_run run(input, sinks, transform, buffers, waits);
        if (!run.start_helpers()) {
            return std::nullopt;
        }
        result = run.execute();
    }
    return with_dropped(result, sinks);
}

}  // namespace quorvan::pipeline

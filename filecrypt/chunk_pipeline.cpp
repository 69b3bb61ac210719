#include "filecrypt/chunk_pipeline.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace quorvan {
namespace {

// Buffers per side: one being filled or drained by I/O, one in the cipher, one queued.
constexpr int buffers_per_side = 3;
// How often a reader waiting on a pipe looks whether the run was abandoned.
constexpr int abandon_poll_ms = 100;

template <typename T>
class blocking_queue {
public:
    void push(T value) {
        {
            std::lock_guard lock(mutex_);
            items_.push_back(std::move(value));
        }
        ready_.notify_one();
    }
    // Waits for an item; nullopt once the queue is closed and empty.
    std::optional<T> pop() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return closed_ || !items_.empty(); });
        if (items_.empty()) {
            return std::nullopt;
        }
        T value = std::move(items_.front());
        items_.pop_front();
        return value;
    }
    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        ready_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<T> items_;
    bool closed_ = false;
};

// A byte buffer left uninitialised: its pages are faulted in only as reads fill them, so
// a small file costs little of the room set aside for a large one.
class buffer {
public:
    explicit buffer(std::size_t size)
        : bytes_(std::make_unique_for_overwrite<std::uint8_t[]>(size)), size_(size) {}
    std::uint8_t* data() { return bytes_.get(); }
    std::size_t size() const { return size_; }

private:
    std::unique_ptr<std::uint8_t[]> bytes_;
    std::size_t size_;
};

struct chunk {
    buffer* data = nullptr;  // an input buffer
    std::size_t size = 0;
    bool ok = true;
    bool last = false;
    int slot = -1;  // an output buffer, by its place in output_slots
};

// Waits until a pipe or device has data, giving up when the run is abandoned, so that
// a failed run never hangs on a writer that has gone quiet.  Regular files never block.
bool wait_readable(int fd, bool regular, const std::atomic<bool>& abandoned) {
    if (regular) {
        return true;
    }
    pollfd p{fd, POLLIN, 0};
    while (!abandoned.load()) {
        const int n = poll(&p, 1, abandon_poll_ms);
        if (n > 0) {
            return true;
        }
        if (n < 0 && errno != EINTR) {
            return true;  // let the read itself report the failure
        }
    }
    return false;
}

bool is_regular_fd(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

void read_chunks(input_file& input, blocking_queue<buffer*>& free_buffers, blocking_queue<chunk>& filled,
                 const std::atomic<bool>& abandoned) {
    const bool regular = is_regular_fd(input.fd());
    while (auto b = free_buffers.pop()) {
        if (!wait_readable(input.fd(), regular, abandoned)) {
            break;
        }
        const read_result got = input.read((*b)->data(), (*b)->size());
        const bool last = !got.ok || got.size < (*b)->size();
        filled.push({*b, got.size, got.ok, last});
        if (last) {
            break;
        }
    }
    filled.close();
}

// One file the transformed chunks go to, written on a thread of its own.
struct sink {
    output_file* file = nullptr;
    blocking_queue<chunk> queue;
    std::atomic<bool> failed{false};
};

// Output buffers go back to the transform once every sink has written them.
class output_slots {
public:
    explicit output_slots(int sinks) : sinks_(sinks) {
        buffers_.reserve(buffers_per_side);
        for (int i = 0; i < buffers_per_side; ++i) {
            buffers_.emplace_back(pipeline_chunk_size + pipeline_output_slack);
            free_.push(i);
        }
    }
    // Waits for a free buffer; nullopt once closed.
    std::optional<int> take() {
        auto slot = free_.pop();
        if (slot) {
            holders_[*slot].store(sinks_);
        }
        return slot;
    }
    buffer& operator[](int slot) { return buffers_[static_cast<std::size_t>(slot)]; }
    void written(int slot) {
        if (holders_[slot].fetch_sub(1) == 1) {
            free_.push(slot);
        }
    }

private:
    int sinks_;
    std::vector<buffer> buffers_;
    std::array<std::atomic<int>, buffers_per_side> holders_{};
    blocking_queue<int> free_;
};

void write_chunks(sink& target, output_slots& slots) {
    while (auto c = target.queue.pop()) {
        if (!target.failed.load() && !target.file->write_all(slots[c->slot].data(), c->size)) {
            target.failed.store(true);
        }
        slots.written(c->slot);
    }
}

}  // namespace

pipeline_status run_pipeline(input_file& input, output_file& output, const chunk_transform& transform,
                             output_file* mirror, bool* mirror_failed) {
    std::vector<buffer> in_buffers;
    in_buffers.reserve(buffers_per_side);
    blocking_queue<buffer*> free_in;
    for (int i = 0; i < buffers_per_side; ++i) {
        in_buffers.emplace_back(pipeline_chunk_size);
    }
    for (auto& b : in_buffers) {
        free_in.push(&b);
    }
    std::array<sink, 2> sinks;
    sinks[0].file = &output;
    sinks[1].file = mirror;
    const int sink_count = mirror != nullptr ? 2 : 1;
    output_slots slots(sink_count);
    blocking_queue<chunk> filled;
    std::atomic<bool> abandoned{false};

    std::thread reader(read_chunks, std::ref(input), std::ref(free_in), std::ref(filled),
                       std::cref(abandoned));
    std::vector<std::thread> writers;
    writers.reserve(sink_count);
    for (int i = 0; i < sink_count; ++i) {
        writers.emplace_back(write_chunks, std::ref(sinks[static_cast<std::size_t>(i)]), std::ref(slots));
    }

    pipeline_status status = pipeline_status::ok;
    while (auto c = filled.pop()) {
        if (!c->ok) {
            status = pipeline_status::read_failed;
            break;
        }
        if (sinks[0].failed.load()) {
            break;
        }
        const std::optional<int> slot = slots.take();
        const std::size_t produced = transform(c->data->data(), c->size, slots[*slot].data());
        for (int i = 0; i < sink_count; ++i) {
            sinks[static_cast<std::size_t>(i)].queue.push({nullptr, produced, true, c->last, *slot});
        }
        free_in.push(c->data);
        if (c->last) {
            break;
        }
    }
    abandoned.store(true);
    free_in.close();
    for (int i = 0; i < sink_count; ++i) {
        sinks[static_cast<std::size_t>(i)].queue.close();
    }
    for (auto& w : writers) {
        w.join();
    }
    reader.join();
    if (status == pipeline_status::ok && sinks[0].failed.load()) {
        status = pipeline_status::write_failed;
    }
    if (mirror_failed != nullptr) {
        *mirror_failed = mirror != nullptr && sinks[1].failed.load();
    }
    return status;
}

pipeline_status copy_bytes(input_file& from, output_file& to, std::uint64_t length) {
    // The kernel copies between files without the data passing through this process;
    // where it cannot (another file system, a pipe or device), plain reads and writes
    // carry on from the same positions.
    while (length > 0) {
        const std::size_t want =
            length < pipeline_chunk_size ? static_cast<std::size_t>(length) : pipeline_chunk_size;
        const ssize_t n = copy_file_range(from.fd(), nullptr, to.fd(), nullptr, want, 0);
        if (n > 0) {
            length -= static_cast<std::uint64_t>(n);
            continue;
        }
        if (n == 0) {
            return pipeline_status::read_failed;  // the source ended early
        }
        if (errno == EINTR) {
            continue;
        }
        break;  // a failed call moved nothing; the plain path below names the failing side
    }
    if (length == 0) {
        return pipeline_status::ok;
    }
    buffer data(std::min<std::uint64_t>(length, pipeline_chunk_size));
    while (length > 0) {
        const std::size_t want = length < data.size() ? static_cast<std::size_t>(length) : data.size();
        const read_result got = from.read(data.data(), want);
        if (!got.ok || got.size < want) {
            return pipeline_status::read_failed;
        }
        if (!to.write_all(data.data(), want)) {
            return pipeline_status::write_failed;
        }
        length -= want;
    }
    return pipeline_status::ok;
}

}  // namespace quorvan

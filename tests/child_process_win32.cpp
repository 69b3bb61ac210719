// The child-process harness on Windows: CreateProcessW with a pipe for each standard
// stream, a thread feeding standard input and one draining each output, the exit code
// from GetExitCodeProcess, and TerminateProcess for a run ended outright.  The gate holds
// children created suspended and resumes them all at once.
#include <windows.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "child_process.h"
#include "windows_command_line.h"

namespace quorvan::testing {
namespace {

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + " failed: Windows error " + std::to_string(GetLastError()));
}

// A pipe whose one end the child inherits; the test's end is not inherited by any child.
struct pipe_ends {
    HANDLE read = nullptr;
    HANDLE write = nullptr;
};

pipe_ends inheritable_pipe(bool child_reads) {
    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    pipe_ends ends;
    if (CreatePipe(&ends.read, &ends.write, &inherited, 0) == 0) {
        fail("CreatePipe");
    }
    if (SetHandleInformation(child_reads ? ends.write : ends.read, HANDLE_FLAG_INHERIT, 0) == 0) {
        fail("SetHandleInformation");
    }
    return ends;
}

void close_handle(HANDLE& h) {
    if (h != nullptr) {
        CloseHandle(h);
        h = nullptr;
    }
}

}  // namespace

struct start_gate::holder {
    std::mutex lock;
    bool opened = false;
    std::vector<HANDLE> suspended;  // the first thread of each child held

    // Resumes `thread` at once when the gate is open, else when it opens.
    void hold(HANDLE thread) {
        const std::lock_guard<std::mutex> guard(lock);
        if (opened) {
            ResumeThread(thread);
            CloseHandle(thread);
        } else {
            suspended.push_back(thread);
        }
    }
};

start_gate::start_gate() : holder_(std::make_unique<holder>()) {}

start_gate::~start_gate() {
    open();
}

void start_gate::open() {
    const std::lock_guard<std::mutex> guard(holder_->lock);
    holder_->opened = true;
    for (HANDLE thread : holder_->suspended) {
        ResumeThread(thread);
        CloseHandle(thread);
    }
    holder_->suspended.clear();
}

struct quorvan_child::process {
    HANDLE handle = nullptr;
    DWORD id = 0;
    bool ended = false;
    bool killed = false;
    std::thread feeder;
    std::thread out_reader;
    std::thread err_reader;
    std::string out;
    std::string err;
    run_result result;

    void reap() {
        DWORD code = 0;
        if (GetExitCodeProcess(handle, &code) == 0) {
            fail("GetExitCodeProcess");
        }
        ended = true;
        // A run ended outright did not exit: as a run killed by a signal on POSIX.
        result.status = killed ? -1 : static_cast<int>(code);
    }

    void join_streams() {
        for (std::thread* t : {&feeder, &out_reader, &err_reader}) {
            if (t->joinable()) {
                t->join();
            }
        }
    }
};

namespace {

// Reads `from` to its end into `into`, then closes it.
std::thread drain(HANDLE from, std::string& into) {
    return std::thread([from, &into] {
        char buffer[4096];
        DWORD got = 0;
        while (ReadFile(from, buffer, sizeof buffer, &got, nullptr) != 0 && got > 0) {
            into.append(buffer, got);
        }
        CloseHandle(from);
    });
}

// Writes `data` into `to`, then closes it, which the child reads as the end of its input.
// A child that ends before it read everything breaks the pipe; that is its business.
std::thread feed(HANDLE to, std::string data) {
    return std::thread([to, data = std::move(data)] {
        std::size_t done = 0;
        while (done < data.size()) {
            DWORD wrote = 0;
            const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1 << 16));
            if (WriteFile(to, data.data() + done, chunk, &wrote, nullptr) == 0) {
                break;
            }
            done += wrote;
        }
        CloseHandle(to);
    });
}

}  // namespace

quorvan_child::quorvan_child(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                             const std::string& input, const child_options& options)
    : process_(std::make_unique<process>()) {
    if (!options.ignored_signals.empty() || options.user || options.no_hard_links ||
        options.no_flagged_renames || options.failing_renames || options.failing_forces ||
        options.failing_folder_forces || options.refused_mode_changes || options.before_exec) {
        throw std::logic_error("a child option other than the gate is POSIX's alone");
    }
    std::wstring line;
    append_argument(line, wide(QUORVAN_BINARY));
    for (const std::string& arg : args) {
        append_argument(line, wide(arg));
    }

    pipe_ends in = inheritable_pipe(true);
    pipe_ends out = inheritable_pipe(false);
    pipe_ends err = inheritable_pipe(false);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in.read;
    startup.hStdOutput = out.write;
    startup.hStdError = err.write;
    PROCESS_INFORMATION created{};
    const DWORD flags = options.gate != nullptr ? CREATE_SUSPENDED : 0;
    const std::wstring folder = cwd.wstring();
    // No environment of its own: the child inherits this one's, and under wine the UTF-8
    // locale that the build's emulator set, without which no name beyond ASCII opens.
    // wine now and then fails a process start with ERROR_INTERNAL_ERROR when many start
    // at once (about one test run in thirty of the concurrency tests); the start is tried
    // again a few times then: a start that failed ran nothing of the program.
    BOOL started = FALSE;
    DWORD error = ERROR_SUCCESS;
    for (int attempt = 0; attempt < 5; ++attempt) {
        started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, flags, nullptr, folder.c_str(),
                                 &startup, &created);
        error = GetLastError();
        if (started != 0 || error != ERROR_INTERNAL_ERROR) {
            break;
        }
        Sleep(20);
    }
    // The child has its copies now; the test keeps only its own ends.
    close_handle(in.read);
    close_handle(out.write);
    close_handle(err.write);
    if (started == 0) {
        close_handle(in.write);
        close_handle(out.read);
        close_handle(err.read);
        SetLastError(error);
        fail("CreateProcessW of " + std::string(QUORVAN_BINARY));
    }
    process_->handle = created.hProcess;
    process_->id = created.dwProcessId;
    process_->feeder = feed(in.write, input);
    process_->out_reader = drain(out.read, process_->out);
    process_->err_reader = drain(err.read, process_->err);
    if (options.gate != nullptr) {
        options.gate->held().hold(created.hThread);
    } else {
        CloseHandle(created.hThread);
    }
}

quorvan_child::~quorvan_child() {
    if (running()) {
        TerminateProcess(process_->handle, 1);
        WaitForSingleObject(process_->handle, INFINITE);
    }
    process_->join_streams();
    CloseHandle(process_->handle);
}

bool quorvan_child::running() {
    if (!process_->ended && WaitForSingleObject(process_->handle, 0) == WAIT_OBJECT_0) {
        process_->reap();
    }
    return !process_->ended;
}

void quorvan_child::send(int /*signal_number*/) {
    throw std::logic_error("signals are POSIX's: end a run on Windows with kill_outright()");
}

void quorvan_child::kill_outright() {
    if (process_->ended) {
        return;
    }
    process_->killed = true;
    if (TerminateProcess(process_->handle, 1) == 0) {
        // It may have ended by itself meanwhile; then it was not killed.
        process_->killed = false;
        if (WaitForSingleObject(process_->handle, 0) != WAIT_OBJECT_0) {
            fail("TerminateProcess");
        }
    }
    WaitForSingleObject(process_->handle, INFINITE);
}

int quorvan_child::pid() const {
    return static_cast<int>(process_->id);
}

void* quorvan_child::handle() const {
    return process_->handle;
}

run_result quorvan_child::wait() {
    if (!process_->ended) {
        if (WaitForSingleObject(process_->handle, INFINITE) != WAIT_OBJECT_0) {
            fail("WaitForSingleObject");
        }
        process_->reap();
    }
    process_->join_streams();
    process_->result.out = process_->out;
    process_->result.err = process_->err;
    return process_->result;
}

}  // namespace quorvan::testing

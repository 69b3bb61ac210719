#include "platform/interrupt.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <utility>

namespace quorvan {
namespace {

// The catchable signals whose default action ends the process, less the fault signals
// and the two that ignore_write_signals turns into failed writes; the real-time signals
// are added at run time (for_each_handled), as their range is known only then.
constexpr int fixed_signals[] = {
    SIGHUP,    SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU, SIGVTALRM, SIGPROF, SIGIO,
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSTKFLT  // not on every processor
    SIGSTKFLT,
#endif
};

template <typename Action>
void for_each_handled(const Action& action) {
    for (const int s : fixed_signals) {
        action(s);
    }
    for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) {
        action(s);
    }
}

sigset_t handled_set() {
    sigset_t set;
    sigemptyset(&set);
    for_each_handled([&set](int s) { sigaddset(&set, s); });
    return set;
}

// A command has at most a few partial files at once (a file being created, a shared one,
// the output).  Slots are handed out in turn, so that a slot just withdrawn is not
// refilled at once while a handler running on another thread may still read it.
constexpr unsigned slot_count = 16;

enum slot_state : int { slot_free, slot_filling, slot_active };

struct removal_slot {
    std::atomic<int> state{slot_free};
    dev_t device = 0;
    ino_t inode = 0;
    char path[PATH_MAX] = {};
};

removal_slot g_slots[slot_count];
std::atomic<unsigned> g_next_slot{0};

struct terminal_slot {
    std::atomic<int> active{0};
    int fd = -1;
    termios mode{};
};
terminal_slot g_terminal;

// Registrations that need the handler, and the actions it displaced while installed.
int g_users = 0;
// Indexed by signal number.
struct sigaction g_displaced[NSIG];
bool g_installed[NSIG] = {};

static_assert(std::atomic<int>::is_always_lock_free, "the handler reads the slot states");

extern "C" void clean_up_and_die(int signal_number) {
    for (removal_slot& slot : g_slots) {
        if (slot.state.load() != slot_active) {
            continue;
        }
        struct stat st {};
        if (lstat(slot.path, &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == slot.device &&
            st.st_ino == slot.inode) {
            unlink(slot.path);
        }
    }
    if (g_terminal.active.load() != 0) {
        tcsetattr(g_terminal.fd, TCSANOW, &g_terminal.mode);
    }
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal_number, &fallback, nullptr);
    // The signal is blocked while its handler runs; unblocked, the raise ends the process
    // here rather than on the way out.
    sigset_t this_signal;
    sigemptyset(&this_signal);
    sigaddset(&this_signal, signal_number);
    pthread_sigmask(SIG_UNBLOCK, &this_signal, nullptr);
    raise(signal_number);
}

bool was_ignored(const struct sigaction& action) {
    return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == SIG_IGN;
}

void hold_handler() {
    if (g_users++ > 0) {
        return;
    }
    struct sigaction action {};
    action.sa_handler = clean_up_and_die;
    // One cleanup at a time: the other signals wait while it runs.  SIGTTOU waits too:
    // blocked, it lets a background run put the terminal mode back instead of stopping.
    action.sa_mask = handled_set();
    sigaddset(&action.sa_mask, SIGTTOU);
    for_each_handled([&action](int s) {
        struct sigaction current {};
        g_installed[s] = sigaction(s, nullptr, &current) == 0 && !was_ignored(current) &&
                         sigaction(s, &action, &g_displaced[s]) == 0;
    });
}

void release_handler() {
    if (--g_users > 0) {
        return;
    }
    for_each_handled([](int s) {
        if (g_installed[s]) {
            sigaction(s, &g_displaced[s], nullptr);
            g_installed[s] = false;
        }
    });
}

}  // namespace

interrupt_removal::interrupt_removal(const std::string& path, dev_t device, ino_t inode) {
    if (path.empty() || path.size() >= PATH_MAX) {
        return;  // no such path can be opened either
    }
    for (unsigned tries = 0; tries < slot_count; ++tries) {
        const unsigned index = g_next_slot.fetch_add(1) % slot_count;
        removal_slot& slot = g_slots[index];
        int expected = slot_free;
        if (!slot.state.compare_exchange_strong(expected, slot_filling)) {
            continue;
        }
        slot.device = device;
        slot.inode = inode;
        std::memcpy(slot.path, path.c_str(), path.size() + 1);
        // Installed before the slot counts, so no signal finds it active yet unhandled.
        hold_handler();
        slot.state.store(slot_active);
        slot_ = static_cast<int>(index);
        return;
    }
}

interrupt_removal::interrupt_removal(interrupt_removal&& other) noexcept
    : slot_(std::exchange(other.slot_, -1)) {}

interrupt_removal& interrupt_removal::operator=(interrupt_removal&& other) noexcept {
    if (this != &other) {
        withdraw();
        slot_ = std::exchange(other.slot_, -1);
    }
    return *this;
}

interrupt_removal::~interrupt_removal() {
    withdraw();
}

void interrupt_removal::withdraw() {
    if (slot_ < 0) {
        return;
    }
    g_slots[slot_].state.store(slot_free);
    slot_ = -1;
    release_handler();
}

interrupt_terminal_restore::interrupt_terminal_restore(int fd, const termios& mode) {
    g_terminal.fd = fd;
    g_terminal.mode = mode;
    hold_handler();
    g_terminal.active.store(1);
}

interrupt_terminal_restore::~interrupt_terminal_restore() {
    g_terminal.active.store(0);
    release_handler();
}

interrupts_deferred::interrupts_deferred() {
    const sigset_t set = handled_set();
    pthread_sigmask(SIG_BLOCK, &set, &previous_);
}

interrupts_deferred::~interrupts_deferred() {
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

void ignore_write_signals() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
    sigaction(SIGXFSZ, &ignore, nullptr);
}

}  // namespace quorvan

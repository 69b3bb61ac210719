#include "platform/interrupt.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/interrupt_registry.h"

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

// The actions the handler displaced while installed, indexed by signal number.
struct sigaction g_displaced[NSIG];
bool g_installed[NSIG] = {};

extern "C" void clean_up_and_die(int signal_number) {
    interrupt_registry::clean_up();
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

// Deferred steps may nest; only the outermost one of a thread changes its mask.
thread_local int t_deferred_depth = 0;
thread_local sigset_t t_mask_before_deferral;

}  // namespace

void interrupt_registry::install_handler() {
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

void interrupt_registry::remove_handler() {
    for_each_handled([](int s) {
        if (g_installed[s]) {
            sigaction(s, &g_displaced[s], nullptr);
            g_installed[s] = false;
        }
    });
}

void interrupt_registry::remove_if_same(const char* path, std::uint64_t device, std::uint64_t number) {
    struct stat st {};
    if (lstat(path, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_dev) == device &&
        static_cast<std::uint64_t>(st.st_ino) == number) {
        unlink(path);
    }
}

interrupts_deferred::interrupts_deferred() {
    if (t_deferred_depth++ == 0) {
        const sigset_t set = handled_set();
        pthread_sigmask(SIG_BLOCK, &set, &t_mask_before_deferral);
    }
}

interrupts_deferred::~interrupts_deferred() {
    if (--t_deferred_depth == 0) {
        pthread_sigmask(SIG_SETMASK, &t_mask_before_deferral, nullptr);
    }
}

void ignore_write_signals() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
    sigaction(SIGXFSZ, &ignore, nullptr);
}

}  // namespace quorvan

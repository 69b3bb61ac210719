// Signals as the tests send them and as their children start with them.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace quorvan::testing {

// Every catchable signal whose default action ends a process, but the faults of the
// running code (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT) and the two
// that the program turns into failed writes (SIGPIPE, SIGXFSZ).
inline std::vector<int> ending_signals() {
    std::vector<int> list = {SIGHUP,  SIGINT,    SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2,  SIGALRM,
                             SIGXCPU, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSTKFLT};
    for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) {
        list.push_back(s);
    }
    return list;
}

inline std::string signal_label(int signal_number) {
    return "signal " + std::to_string(signal_number) + " (" + strsignal(signal_number) + ")";
}

// No core file in the test's directory from the signals that dump one.
inline void no_core_files() {
    const rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
}

// For a child about to exec: no core files, and SIGPIPE and SIGXFSZ at their defaults
// whatever the test process does with them, so that what the program makes of them is
// its own doing.  Raw calls only.
inline void plain_signal_start() {
    no_core_files();
    signal(SIGPIPE, SIG_DFL);
    signal(SIGXFSZ, SIG_DFL);
}

// Whether the main thread of process `pid` sleeps in the kernel, as in a read that waits
// for input.
inline bool asleep(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t name_end = line.rfind(')');  // the state follows the name
    return name_end != std::string::npos && name_end + 2 < line.size() && line[name_end + 2] == 'S';
}

}  // namespace quorvan::testing

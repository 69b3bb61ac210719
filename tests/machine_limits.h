// What the machine the tests run on lets a process be held to.  An emulator such as
// qemu-user runs the program on the build machine's kernel and keeps some limits for
// itself, so the tests that set a limit ask these first, at run time, and skip with the
// reason or allow for the difference; on a native machine every probe says the limit
// holds as set.
#pragma once

#include <sys/resource.h>

#include <string>
#include <vector>

namespace quorvan::testing {

// Whether an address-space limit (RLIMIT_AS) set by a process stops its own larger
// allocations.  qemu-user leaves the limit off the emulated program, which its own
// mappings would otherwise break.
bool address_space_limit_binds();

// The tasks a process takes under RLIMIT_NPROC while its program runs a single thread:
// 1, and more where an emulator runs threads of its own in the process (qemu-user has
// one).  A limit of `n` tasks for the program is n - 1 more than this.
rlim_t tasks_of_a_single_threaded_process();

// Whether this process can send `signal_number` to another process.  An emulator that
// keeps a real-time signal of the machine for itself cannot pass on the target's one
// (qemu-user: 63 and 64), and its kill() fails with EINVAL.
bool signal_can_be_sent(int signal_number);

// The signals of `signals` that can be sent; `left_out` names the others for a skip.
std::vector<int> sendable_signals(const std::vector<int>& signals, std::string& left_out);

// Whether the system keeps pages advised MADV_DONTDUMP out of a core: the kernel marks
// them ("dd" in /proc/self/smaps).  qemu-user drops the advice and writes the target's
// cores itself, past PR_SET_DUMPABLE too.
bool dump_advice_holds();

// What a process that writes nothing prints on standard error when `signal_number` ends
// it: nothing, or an emulator's own line for a signal that dumps core ("qemu: uncaught
// target signal 3 (Quit) - core dumped").
std::string what_dying_of_prints(int signal_number);

}  // namespace quorvan::testing

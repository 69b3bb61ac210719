#include "platform/interrupt.h"

#include <atomic>
#include <cstddef>
#include <cstring>
#include <utility>

#include "platform/interrupt_registry.h"

namespace quorvan {
namespace {

// A command has at most a few partial files at once (a file being created, a shared one,
// the output).  Slots are handed out in turn, so that a slot just withdrawn is not
// refilled at once while a handler running on another thread may still read it.
constexpr unsigned slot_count = 16;
// Linux's PATH_MAX: no longer path can be opened there.  On Windows, where the outputs
// are also marked for deletion until committed, a longer path goes unregistered.
constexpr std::size_t max_path = 4096;

enum slot_state : int { slot_free, slot_filling, slot_active };

struct removal_slot {
    std::atomic<int> state{slot_free};
    std::uint64_t device = 0;
    std::uint64_t number = 0;
    char path[max_path] = {};
};

removal_slot g_slots[slot_count];
std::atomic<unsigned> g_next_slot{0};

struct terminal_slot {
    std::atomic<int> active{0};
    interrupt_terminal_restore::restore_function restore = nullptr;
    const void* context = nullptr;
};
terminal_slot g_terminal;

// Registrations that need the handler.
int g_users = 0;

static_assert(std::atomic<int>::is_always_lock_free, "the handler reads the slot states");

void hold_handler() {
    if (g_users++ == 0) {
        interrupt_registry::install_handler();
    }
}

void release_handler() {
    if (--g_users == 0) {
        interrupt_registry::remove_handler();
    }
}

}  // namespace

void interrupt_registry::clean_up() {
    for (removal_slot& slot : g_slots) {
        if (slot.state.load() == slot_active) {
            remove_if_same(slot.path, slot.device, slot.number);
        }
    }
    if (g_terminal.active.load() != 0) {
        g_terminal.restore(g_terminal.context);
    }
}

interrupt_removal::interrupt_removal(const std::string& path, std::uint64_t device, std::uint64_t number) {
    if (path.empty() || path.size() >= max_path) {
        return;
    }
    for (unsigned tries = 0; tries < slot_count; ++tries) {
        const unsigned index = g_next_slot.fetch_add(1) % slot_count;
        removal_slot& slot = g_slots[index];
        int expected = slot_free;
        if (!slot.state.compare_exchange_strong(expected, slot_filling)) {
            continue;
        }
        slot.device = device;
        slot.number = number;
        std::memcpy(slot.path, path.c_str(), path.size() + 1);
        // Installed before the slot counts, so no interruption finds it active yet unhandled.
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

interrupt_terminal_restore::interrupt_terminal_restore(restore_function restore, const void* context) {
    g_terminal.restore = restore;
    g_terminal.context = context;
    hold_handler();
    g_terminal.active.store(1);
}

interrupt_terminal_restore::~interrupt_terminal_restore() {
    g_terminal.active.store(0);
    release_handler();
}

}  // namespace quorvan

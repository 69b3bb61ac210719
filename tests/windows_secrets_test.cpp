// A Windows run's secrets, read from outside: with the handle CreateProcessW gave, the
// key's sbox is in the run once its key is set up and the typed key nowhere; no handle
// opened later may read its memory, by the DACL the run gives itself.  A run holds still
// with its key set up while it waits on a named pipe as its input.
#include <aclapi.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "filecrypt_test_support.h"
#include "memory_scan.h"
#include "test_support.h"

namespace quorvan::testing {
namespace {

namespace fs = std::filesystem;

const masked_pattern& typed_key() {
    static const masked_pattern key(text_bytes(full_key));
    return key;
}

const masked_pattern& key_sbox() {
    static const masked_pattern sbox = [] {
        reference_cipher reference(full_key);
        return masked_pattern(reference.state().sbox);
    }();
    return sbox;
}

// A named pipe that a run opens as its input by name and then waits on: nothing is
// ever written to it.
class quiet_pipe {
public:
    explicit quiet_pipe(const std::string& name) : name_("\\\\.\\pipe\\" + name) {
        const std::wstring wide(name_.begin(), name_.end());
        pipe_ = CreateNamedPipeW(wide.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_NOWAIT, 1, 4096,
                                 4096, 0, nullptr);
    }
    ~quiet_pipe() {
        if (pipe_ != INVALID_HANDLE_VALUE) {
            CloseHandle(pipe_);
        }
    }
    quiet_pipe(const quiet_pipe&) = delete;
    quiet_pipe& operator=(const quiet_pipe&) = delete;

    bool made() const { return pipe_ != INVALID_HANDLE_VALUE; }
    const std::string& name() const { return name_; }
    // Whether the run has opened it.
    bool connected() const {
        return ConnectNamedPipe(pipe_, nullptr) == 0 && GetLastError() == ERROR_PIPE_CONNECTED;
    }

private:
    std::string name_;
    HANDLE pipe_ = INVALID_HANDLE_VALUE;
};

// Whether the run's DACL holds the entry that denies everyone the reading of its memory.
bool denies_memory_reads(HANDLE process) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(process, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                        nullptr, &descriptor) != ERROR_SUCCESS) {
        return false;
    }
    bool denied = false;
    for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount && !denied; ++i) {
        void* entry = nullptr;
        if (GetAce(dacl, i, &entry) && static_cast<ACE_HEADER*>(entry)->AceType == ACCESS_DENIED_ACE_TYPE) {
            const auto* deny = static_cast<ACCESS_DENIED_ACE*>(entry);
            denied =
                (deny->Mask & (PROCESS_VM_READ | PROCESS_VM_WRITE)) == (PROCESS_VM_READ | PROCESS_VM_WRITE) &&
                IsWellKnownSid(const_cast<DWORD*>(&deny->SidStart), WinWorldSid);
        }
    }
    LocalFree(descriptor);
    return denied;
}

struct command_case {
    const char* what;
    const char* option;
    const char* made;  // a file the run makes before it sets its key up
};

TEST(WindowsSecrets, ARunHoldsItsSboxButNoTypedKeyAndNoLaterHandleReadsIt) {
    const command_case cases[] = {{"-c", "-c", "out"}, {"-d", "-d", "temp.bin"}};
    int count = 0;
    for (const auto& c : cases) {
        scratch_dir dir;
        const quiet_pipe input("quorvan-secrets-" + std::to_string(GetCurrentProcessId()) + "-" +
                               std::to_string(count++));
        ASSERT_TRUE(input.made()) << "CreateNamedPipeW failed: " << GetLastError();
        quorvan_child child({c.option, input.name(), "out"}, dir.path(), full_key_line);
        ASSERT_TRUE(wait_for([&] { return input.connected() && fs::exists(dir / c.made); }, child))
            << c.what << ": the run never opened its input";
        // Set up once the sbox shows; the key buffer is wiped straight after, so the key
        // is looked for a moment later.
        memory_search seen;
        EXPECT_TRUE(wait_for(
            [&] {
                seen = search_memory_through(child.handle(), {&key_sbox()});
                return seen.readable && !seen.found[0].empty();
            },
            child, std::chrono::seconds(30)))
            << c.what << ": the key's sbox never showed in the run: " << seen.why;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        seen = search_memory_through(child.handle(), {&key_sbox(), &typed_key()});
        ASSERT_TRUE(seen.readable) << c.what << ": " << seen.why;
        EXPECT_FALSE(seen.found[0].empty()) << c.what << ": the key's sbox is nowhere";
        EXPECT_TRUE(seen.found[1].empty())
            << c.what << ": " << seen.found[1].size() << " copies of the typed key outlived its setup";

        const bool denied = denies_memory_reads(child.handle());
        EXPECT_TRUE(denied) << c.what << ": the run's DACL lets others read it";
        const HANDLE later = OpenProcess(PROCESS_VM_READ, FALSE, static_cast<DWORD>(child.pid()));
        const bool refused = later == nullptr;
        if (later != nullptr) {
            CloseHandle(later);
        }
        child.kill_outright();
        child.wait();
        if (!refused && denied) {
            GTEST_SKIP()
                << "the run's DACL denies reading its memory, but this system opens it for that anyway "
                   "(a wine that keeps a process's DACL and does not enforce it)";
        }
        EXPECT_TRUE(refused) << c.what << ": a handle opened later reads the run's memory";
    }
}

}  // namespace
}  // namespace quorvan::testing

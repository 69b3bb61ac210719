// The platform's files when the system refuses a call that it grants elsewhere: a network
// file system may fail one unlink and grant the next, another has no hard links, renames
// that take no flags, or a disk that fails a write it accepted a moment before.  This
// program replaces the C library's unlink(), link(), renameat2() and fdatasync() with ones
// that fail chosen calls, so it is a program of its own: no other test runs beside those
// replacements.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/descriptors.h"
#include "platform/locked_file.h"
#include "test_support.h"

namespace {

// Which calls of one kind fail: those numbered from `first` (0 is the first call since the
// plan was set), `count` of them, with `error`.  `calls` counts every call.
struct failing_call {
    int first = 0;
    int count = 0;
    int error = 0;
    int calls = 0;

    // Whether this call is to fail; errno is set when it is.
    bool fails() {
        const int n = calls++;
        if (n >= first && n < first + count) {
            errno = error;
            return true;
        }
        return false;
    }
};

failing_call unlinks;
failing_call links;
failing_call flagged_renames;
failing_call data_forces;

}  // namespace

// The C library's calls that the platform code linked in here makes, each failing as its
// plan says and otherwise made as the system call itself.
extern "C" int unlink(const char* path) noexcept {
    return unlinks.fails() ? -1 : unlinkat(AT_FDCWD, path, 0);
}
extern "C" int link(const char* from, const char* to) noexcept {
    return links.fails() ? -1 : linkat(AT_FDCWD, from, AT_FDCWD, to, 0);
}
extern "C" int renameat2(int from_dir, const char* from, int to_dir, const char* to,
                         unsigned flags) noexcept {
    return flagged_renames.fails()
               ? -1
               : static_cast<int>(syscall(SYS_renameat2, from_dir, from, to_dir, to, flags));
}
extern "C" int fdatasync(int fd) {
    return data_forces.fails() ? -1 : static_cast<int>(syscall(SYS_fdatasync, fd));
}

namespace quorvan::testing {
namespace {

namespace fs = std::filesystem;

// Every call granted again, and counted from nought.
void grant_every_call() {
    for (failing_call* call : {&unlinks, &links, &flagged_renames, &data_forces}) {
        *call = {};
    }
}

TEST(RemoveName, TriesAFailedRemovalOnceMore) {
    struct removal_case {
        const char* what;
        bool exists;
        int failures;
        int error;
        bool removed;  // what remove_name reports, and whether the name is gone
        int calls;     // unlink calls it makes
    };
    const removal_case cases[] = {
        {"refused once, then granted", true, 1, EIO, true, 2},
        {"busy once, then granted", true, 1, EBUSY, true, 2},
        {"refused twice: the name stays", true, 2, EIO, false, 2},
        {"granted at once", true, 0, 0, true, 1},
        {"already gone", false, 0, 0, true, 1},
    };
    for (const removal_case& c : cases) {
        scratch_dir dir;
        const fs::path name = dir / "made";
        if (c.exists) {
            write_file(name, text_bytes("made by this run"));
        }
        grant_every_call();
        unlinks = {0, c.failures, c.error};
        const bool removed = native_files::remove_name(name.string());
        const int calls = unlinks.calls;
        grant_every_call();
        EXPECT_EQ(removed, c.removed) << c.what;
        EXPECT_EQ(fs::exists(name), !c.removed) << c.what;
        EXPECT_EQ(calls, c.calls) << c.what;
    }
}

// The names in `dir`, and how many names each one's file has.
std::vector<std::string> names_and_links(const fs::path& dir) {
    std::vector<std::string> found;
    for (const std::string& name : list_dir(dir)) {
        struct stat st {};
        const int got = lstat((dir / name).c_str(), &st);
        found.push_back(name + (got == 0 ? " x" + std::to_string(st.st_nlink) : " unseen"));
    }
    return found;
}

// A new shared file that cannot be made whole leaves no name of it behind that outlives
// the run: neither the shared name without its content nor a second name of a file that
// the shared name holds.
TEST(SharedFileCreation, AFileThatCannotBeMadeWholeLeavesNoSecondName) {
    const std::vector<std::uint8_t> initial(32, 0xA5);
    const struct {
        const char* what;
        failing_call unlinks, links, flagged_renames, data_forces;
        std::vector<std::string> left;  // the names left, each with its file's count of names
    } cases[] = {
        // Linked under the shared name, the private name cannot be removed (both tries
        // fail): the file is given up, and the shared name goes, so the private name
        // that stays is the file's only one.
        {"the private name stays after the link",
         {0, 2, EIO},
         {},
         {},
         {},
         {".quorvan-" + std::to_string(getpid()) + "-0 x1"}},
        // No hard links and no flagged renames: made in place, it is filled there, and
        // its force fails (the private file's force succeeded).
        {"filled in place", {}, {0, 1, EPERM}, {0, 1, EINVAL}, {1, 1, EIO}, {}},
    };
    for (const auto& c : cases) {
        scratch_dir dir;
        const std::string name = (dir / "state").string();
        shared_rules rules;
        rules.content_before_name = true;
        grant_every_call();
        unlinks = c.unlinks;
        links = c.links;
        flagged_renames = c.flagged_renames;
        data_forces = c.data_forces;
        shared_open_result opened = locked_file::open(name, rules, initial.data(), initial.size());
        const int forces = data_forces.calls;
        grant_every_call();
        EXPECT_FALSE(opened.file.has_value()) << c.what;
        EXPECT_EQ(opened.failure, shared_open_failure::not_creatable) << c.what;
        EXPECT_EQ(names_and_links(dir.path()), c.left) << c.what;
        EXPECT_GE(forces, c.data_forces.first + c.data_forces.count)
            << c.what << ": the failing force was not reached";
    }
}

}  // namespace
}  // namespace quorvan::testing

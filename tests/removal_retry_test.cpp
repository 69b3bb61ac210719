// The removal of a name this run made, when the system refuses it once: a network file
// system may fail one unlink and grant the next.  This program replaces the C library's
// unlink() with one that fails a chosen number of calls, so it is a program of its own:
// no other test runs beside that replacement.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/descriptors.h"
#include "test_support.h"

namespace {

int failures_left = 0;  // the next calls that fail
int failure_errno = 0;
int calls = 0;

}  // namespace

// Takes the place of the C library's unlink() for the platform code linked in here.
extern "C" int unlink(const char* path) noexcept {
    ++calls;
    if (failures_left > 0) {
        --failures_left;
        errno = failure_errno;
        return -1;
    }
    return unlinkat(AT_FDCWD, path, 0);
}

namespace quorvan::testing {
namespace {

namespace fs = std::filesystem;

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
        failures_left = c.failures;
        failure_errno = c.error;
        calls = 0;
        const bool removed = descriptors::remove_name(name.string());
        failures_left = 0;
        EXPECT_EQ(removed, c.removed) << c.what;
        EXPECT_EQ(fs::exists(name), !c.removed) << c.what;
        EXPECT_EQ(calls, c.calls) << c.what;
    }
}

}  // namespace
}  // namespace quorvan::testing

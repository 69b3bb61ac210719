// The Windows files, through the platform layer: the lock of the shared files, temp.bin's
// DACL, planted reparse points, new outputs marked for deletion until they are committed
// (tests/windows_runs_test.cpp ends a real run outright), the replacement's attributes and
// renames, a refused removal tried again, read-only and held files, and sizes past 4 GiB.
// Names beyond ASCII and past MAX_PATH go through the real binary in tests/names_test.cpp;
// since wine opens a long name without the \\?\ form, the conversion that adds it is
// checked here by itself.  They run under wine in CI; what wine cannot do skips with the
// reason it gave.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>
#include <winioctl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cli/messages.h"
#include "filecrypt/command_files.h"
#include "filecrypt_test_support.h"
#include "platform/descriptors_win32.h"
#include "platform/files.h"
#include "platform/locked_file.h"
#include "test_support.h"

namespace quorvan::testing {
namespace {

namespace fs = std::filesystem;

// The UTF-8 name that the platform layer takes for `path`.
std::string utf8(const fs::path& path) {
    const std::u8string text = path.u8string();
    return {text.begin(), text.end()};
}

// Runs a test in `dir`, where the shared files live, and goes back afterwards.
class working_in {
public:
    explicit working_in(const fs::path& dir) : saved_(fs::current_path()) { fs::current_path(dir); }
    ~working_in() { fs::current_path(saved_); }
    working_in(const working_in&) = delete;
    working_in& operator=(const working_in&) = delete;

private:
    fs::path saved_;
};

std::string last_error_text(const char* what) {
    return std::string(what) + " failed with error " + std::to_string(GetLastError());
}

bytes read_through_layer(const std::string& name) {
    std::optional<input_file> in = input_file::open(name);
    if (!in) {
        return {};
    }
    bytes data(static_cast<std::size_t>(in->size()));
    const read_result got = in->read(data.data(), data.size());
    EXPECT_TRUE(got.ok);
    data.resize(got.size);
    return data;
}

TEST(WindowsNames, AMissingFolderOrAnEmptyNameOpensNothing) {
    scratch_dir dir;
    EXPECT_FALSE(output_file::open(utf8(dir / "missing" / "out.bin")));
    EXPECT_FALSE(input_file::open(utf8(dir / "missing.bin")));
    EXPECT_FALSE(input_file::open(""));
    EXPECT_TRUE(list_dir(dir.path()).empty());
}

// The long form is what lets a name past MAX_PATH open on Windows; wine opens such names
// without it, so the conversion itself is checked.
TEST(WindowsNames, APathPastMaxPathTakesTheLongFormOfItsFullPath) {
    scratch_dir dir;
    const std::wstring folder = fs::absolute(dir.path()).make_preferred().wstring();
    const std::wstring deep = folder + L"\\" + std::wstring(150, L'd') + L"\\" + std::wstring(150, L'f');
    const std::wstring share = L"\\\\server\\share\\" + std::wstring(300, L's');
    struct name_case {
        const char* what;
        std::wstring name;
        std::wstring wide;
    };
    const name_case cases[] = {
        {"a short name stays as it is", folder + L"\\short.bin", folder + L"\\short.bin"},
        {"a long full path takes the prefix", deep, L"\\\\?\\" + deep},
        {"a long name on a share takes the UNC prefix", share,
         L"\\\\?\\UNC\\server\\share\\" + std::wstring(300, L's')},
        {"a name that has the prefix keeps it", L"\\\\?\\" + deep, L"\\\\?\\" + deep},
    };
    for (const name_case& c : cases) {
        EXPECT_EQ(native_files::wide_name(utf8(fs::path(c.name))), c.wide) << c.what;
    }
    // A relative name past the limit becomes the full path it resolves to.
    const working_in here(dir.path());
    const std::wstring relative = std::wstring(150, L'd') + L"\\" + std::wstring(150, L'f');
    EXPECT_EQ(native_files::wide_name(utf8(fs::path(relative))),
              L"\\\\?\\" + fs::current_path().wstring() + L"\\" + relative);
}

// A network file system may refuse one removal and grant the next.
int refusals_left = 0;
int removal_tries = 0;

bool refusing_removal(const std::string& path) {
    ++removal_tries;
    if (refusals_left > 0) {
        --refusals_left;
        return false;
    }
    return native_files::remove_once(path);
}

TEST(WindowsNames, ARefusedRemovalIsTriedOnceMore) {
    struct removal_case {
        const char* what;
        bool exists;
        int refusals;
        bool removed;  // what the removal reports, and whether the name is gone
        int tries;
    };
    const removal_case cases[] = {
        {"refused once, then granted", true, 1, true, 2},
        {"refused twice: the name stays", true, 2, false, 2},
        {"granted at once", true, 0, true, 1},
        {"already gone", false, 0, true, 1},
    };
    for (const removal_case& c : cases) {
        scratch_dir dir;
        const fs::path name = dir / "made";
        if (c.exists) {
            write_file(name, text_bytes("made by this run"));
        }
        refusals_left = c.refusals;
        removal_tries = 0;
        EXPECT_EQ(native_files::remove_name_by(utf8(name), refusing_removal), c.removed) << c.what;
        EXPECT_EQ(fs::exists(name), !c.removed) << c.what;
        EXPECT_EQ(removal_tries, c.tries) << c.what;
    }
}

TEST(WindowsLocks, ASecondOpenWaitsForTheFirstAndReadsAreNotBlocked) {
    scratch_dir dir;
    working_in here(dir.path());
    const bytes start = random_bytes(32, 1);
    shared_open_result first = open_shared(iv_file_name, shared_kind::state, start.data(), start.size());
    ASSERT_TRUE(first.file);
    EXPECT_TRUE(first.file->created());
    // The lock stops another lock, never a read: the run itself reads temp.bin again
    // through a second handle while it holds the lock.
    EXPECT_EQ(read_through_layer(iv_file_name), start);

    std::atomic<bool> first_closed{false};
    std::atomic<bool> second_in{false};
    bytes seen;
    std::thread second([&] {
        shared_open_result other = open_shared(iv_file_name, shared_kind::state, start.data(), start.size());
        second_in = true;
        EXPECT_TRUE(first_closed.load()) << "the second open got the lock while the first held it";
        ASSERT_TRUE(other.file);
        EXPECT_FALSE(other.file->created());
        seen.resize(32);
        other.file->read_front(seen.data(), seen.size());
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(second_in.load());
    const bytes next = random_bytes(32, 2);
    ASSERT_TRUE(first.file->rewrite(next.data(), next.size()));
    first_closed = true;
    ASSERT_TRUE(first.file->close());
    second.join();
    EXPECT_EQ(seen, next);
}

// The DACL of `path`: whether it is protected, and its entries as (allowed, SID) pairs.
struct dacl_entries {
    bool found = false;
    bool is_protected = false;
    std::vector<std::pair<bool, std::string>> entries;
};

dacl_entries dacl_of(const fs::path& path) {
    dacl_entries result;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                              &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
        return result;
    }
    result.found = true;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(descriptor, &control, &revision);
    result.is_protected = (control & SE_DACL_PROTECTED) != 0;
    for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        GetAce(dacl, i, &ace);
        const auto* header = static_cast<const ACE_HEADER*>(ace);
        const bool allowed = header->AceType == ACCESS_ALLOWED_ACE_TYPE;
        PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
        LPSTR text = nullptr;
        ConvertSidToStringSidA(sid, &text);
        result.entries.emplace_back(allowed, text != nullptr ? text : "?");
        LocalFree(text);
    }
    LocalFree(descriptor);
    return result;
}

std::string user_sid() {
    HANDLE token = nullptr;
    OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<std::uint8_t> data(size);
    GetTokenInformation(token, TokenUser, data.data(), size, &size);
    CloseHandle(token);
    LPSTR text = nullptr;
    ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(data.data())->User.Sid, &text);
    std::string sid = text != nullptr ? text : "";
    LocalFree(text);
    return sid;
}

// Gives `path` a DACL that lets everyone read it, as a folder's inherited one may.
bool open_to_everyone(const fs::path& path) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;FA;;;WD)", SDDL_REVISION_1, &descriptor,
                                                              nullptr)) {
        return false;
    }
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
    const bool done =
        SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, dacl, nullptr) == ERROR_SUCCESS;
    LocalFree(descriptor);
    return done;
}

// Whether this system keeps a DACL as it is set: wine maps it onto Unix modes and
// reads back one made from them.  The reason when it does not.
std::optional<std::string> dacls_not_kept(const fs::path& dir) {
    const fs::path probe = dir / "dacl-probe";
    write_file(probe, text_bytes("probe"));
    const std::string user = user_sid();
    const std::wstring sddl = L"D:P(A;;FA;;;" + std::wstring(user.begin(), user.end()) + L")";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr);
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
    SetNamedSecurityInfoW(const_cast<wchar_t*>(probe.c_str()), SE_FILE_OBJECT,
                          DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                          dacl, nullptr);
    LocalFree(descriptor);
    const dacl_entries back = dacl_of(probe);
    fs::remove(probe);
    if (back.is_protected && back.entries.size() == 1) {
        return std::nullopt;
    }
    return "a protected DACL set on a file reads back with " + std::to_string(back.entries.size()) +
           " entries, " + (back.is_protected ? "protected" : "not protected");
}

TEST(WindowsTemp, ANewAndAnExistingTempBinGrantTheUserAlone) {
    const std::vector<std::pair<bool, std::string>> user_alone{{true, user_sid()}};
    const scratch_dir probe;
    const std::optional<std::string> not_kept = dacls_not_kept(probe.path());
    for (const bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "an existing temp.bin open to everyone" : "a new temp.bin");
        scratch_dir dir;
        working_in here(dir.path());
        if (existing) {
            write_file(dir / temp_file_name, text_bytes("old"));
            ASSERT_TRUE(open_to_everyone(dir / temp_file_name)) << last_error_text("SetNamedSecurityInfoW");
            ASSERT_NE(dacl_of(dir / temp_file_name).entries, user_alone);
        }
        write_file(dir / "in", text_bytes("in"));
        std::optional<input_file> input = input_file::open("in");
        ASSERT_TRUE(input);
        output_or_refusal temp = open_temp(*input);
        ASSERT_TRUE(temp.file) << "temp.bin is had, its DACL set or not";
        if (!not_kept) {
            const dacl_entries dacl = dacl_of(dir / temp_file_name);
            ASSERT_TRUE(dacl.found);
            EXPECT_TRUE(dacl.is_protected);
            EXPECT_EQ(dacl.entries, user_alone);
        }
        ASSERT_TRUE(temp.file->commit());
    }
    if (not_kept) {
        GTEST_SKIP()
            << "temp.bin was had, but its DACL cannot be read back: this system does not keep DACLs: "
            << *not_kept;
    }
}

// Makes `link` a symbolic link to the file `target`; the reason when the system refuses.
std::optional<std::string> make_file_link(const fs::path& link, const fs::path& target) {
    constexpr DWORD unprivileged = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
    if (CreateSymbolicLinkW(link.c_str(), target.c_str(), unprivileged) ||
        CreateSymbolicLinkW(link.c_str(), target.c_str(), 0)) {
        return std::nullopt;
    }
    return last_error_text("CreateSymbolicLinkW");
}

// Makes the symbolic link `link` (not what it leads to) another owner's; the reason
// when the system refuses.
std::optional<std::string> give_link_to_another_owner(const fs::path& link) {
    HANDLE handle = CreateFileW(link.c_str(), WRITE_OWNER | READ_CONTROL, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return last_error_text("CreateFileW of the link");
    }
    // BUILTIN\Users: an owner that is neither the user, nor SYSTEM, nor the administrators.
    PSID users = nullptr;
    ConvertStringSidToSidW(L"S-1-5-32-545", &users);
    const DWORD set =
        SetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, users, nullptr, nullptr, nullptr);
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                    &descriptor);
    const bool taken = set == ERROR_SUCCESS && owner != nullptr && EqualSid(owner, users);
    LocalFree(descriptor);
    LocalFree(users);
    CloseHandle(handle);
    if (!taken) {
        return "the system keeps the link's owner (SetSecurityInfo gave " + std::to_string(set) + ")";
    }
    return std::nullopt;
}

TEST(WindowsLinks, AUsersOwnLinkIsFollowedAndAPlantedOneRefused) {
    scratch_dir dir;
    working_in here(dir.path());
    const bytes state = random_bytes(32, 5);
    write_file(dir / "elsewhere", state);
    if (std::optional<std::string> why = make_file_link(dir / iv_file_name, dir / "elsewhere")) {
        GTEST_SKIP() << "no symbolic link can be made here: " << *why;
    }
    {
        shared_open_result own = open_shared(iv_file_name, shared_kind::state, state.data(), state.size());
        ASSERT_TRUE(own.file) << "the user's own link is followed";
        bytes seen(32);
        own.file->read_front(seen.data(), seen.size());
        EXPECT_EQ(seen, state);
    }
    if (std::optional<std::string> why = give_link_to_another_owner(dir / iv_file_name)) {
        GTEST_SKIP() << "a link of another owner cannot be made here: " << *why;
    }
    const bytes other = random_bytes(32, 6);
    shared_open_result planted = open_shared(iv_file_name, shared_kind::state, other.data(), other.size());
    EXPECT_FALSE(planted.file);
    EXPECT_EQ(planted.failure, shared_open_failure::unusable);
    EXPECT_EQ(read_file(dir / "elsewhere"), state) << "the planted link's target stays as it was";
}

// Writing through the user's own link to a missing file creates that file, holding the
// start value, as on POSIX; the link stays a link.
TEST(WindowsLinks, AUsersOwnLinkToAMissingStateFileCreatesIt) {
    scratch_dir dir;
    working_in here(dir.path());
    if (std::optional<std::string> why = make_file_link(dir / counter_file_name, dir / "state-elsewhere")) {
        GTEST_SKIP() << "no symbolic link can be made here: " << *why;
    }
    HANDLE link =
        CreateFileW((dir / counter_file_name).c_str(), FILE_READ_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
                    FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (link == INVALID_HANDLE_VALUE) {
        GTEST_SKIP() << "a link to a missing file cannot be opened itself here (wine): "
                     << last_error_text("CreateFileW");
    }
    CloseHandle(link);
    const bytes start = random_bytes(8, 7);
    {
        shared_open_result made =
            open_shared(counter_file_name, shared_kind::state, start.data(), start.size());
        ASSERT_TRUE(made.file);
        EXPECT_TRUE(made.file->created());
        ASSERT_TRUE(made.file->close());
    }
    EXPECT_EQ(read_file(dir / "state-elsewhere"), start);
    EXPECT_TRUE(fs::is_symlink(dir / counter_file_name));
}

// Whether a file marked for deletion goes with its last handle here; the reason when not.
std::optional<std::string> no_delete_disposition(const fs::path& dir) {
    const fs::path probe = dir / "disposition-probe";
    HANDLE handle = CreateFileW(probe.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    FILE_DISPOSITION_INFO disposition{TRUE};
    const bool marked =
        SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition) != 0;
    const std::string why = last_error_text("SetFileInformationByHandle(FileDispositionInfo)");
    CloseHandle(handle);
    if (!marked) {
        return why;
    }
    if (fs::exists(probe)) {
        fs::remove(probe);
        return "a file marked for deletion stays once closed";
    }
    return std::nullopt;
}

TEST(WindowsOutputs, ANewOutputGoesWithItsHandleUnlessCommitted) {
    scratch_dir dir;
    if (std::optional<std::string> why = no_delete_disposition(dir.path())) {
        GTEST_SKIP() << "no delete disposition here: " << *why;
    }
    const bytes data = random_bytes(5000, 9);
    const fs::path kept = dir / "kept.bin";
    {
        std::optional<output_file> out = output_file::open(utf8(kept));
        ASSERT_TRUE(out);
        ASSERT_TRUE(out->write_all(data.data(), data.size()));
        ASSERT_TRUE(out->commit());
    }
    EXPECT_EQ(read_file(kept), data) << "commit() clears the mark";
    // Never committed, and closed as a process ended outright closes it, without any
    // removal by name: nothing stays.
    const fs::path partial = dir / "partial.bin";
    {
        std::optional<output_file> out = output_file::open(utf8(partial));
        ASSERT_TRUE(out);
        ASSERT_TRUE(out->write_all(data.data(), data.size()));
        out->release();
    }
    EXPECT_FALSE(fs::exists(partial));
}

TEST(WindowsOutputs, AnExistingOutputWrittenOverIsNeverMarked) {
    scratch_dir dir;
    const fs::path name = dir / "kept.bin";
    write_file(name, text_bytes("the user's own file"));
    {
        std::optional<output_file> out = output_file::open(utf8(name));
        ASSERT_TRUE(out);
        out->claim();
        ASSERT_TRUE(out->write_all(text_bytes("THE").data(), 3));
        out->release();  // closed without a removal, as a process ended outright
    }
    EXPECT_EQ(read_file(name), text_bytes("THE user's own file"));
}

TEST(WindowsOutputs, ReplacingTheInputKeepsItsAttributesAndLeavesNoPrivateName) {
    scratch_dir dir;
    const fs::path name = dir / "f.bin";
    write_file(name, random_bytes(100000, 3));
    ASSERT_TRUE(SetFileAttributesW(name.c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE));
    // As "-d f f" runs: the input stays open while its replacement is written and committed.
    std::optional<input_file> input = input_file::open(utf8(name));
    ASSERT_TRUE(input);
    output_or_refusal output = open_output(utf8(name), *input, input_as_output::replaced);
    ASSERT_TRUE(output.file);
    const bytes plain = random_bytes(77777, 4);
    ASSERT_TRUE(output.file->write_all(plain.data(), plain.size()));
    EXPECT_EQ(read_file(name).size(), 100000u) << "the input is untouched until commit()";
    ASSERT_TRUE(output.file->commit()) << GetLastError();
    input.reset();
    EXPECT_EQ(read_file(name), plain);
    EXPECT_NE(GetFileAttributesW(name.c_str()) & FILE_ATTRIBUTE_HIDDEN, 0u);
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"f.bin"});
}

// The renames by handle: the one that never replaces, which makes the shared files, and
// the one that replaces, which commit() falls back on where ReplaceFileW refuses a file
// (over a file still open it needs POSIX semantics, which wine lacks: not tried here).
TEST(WindowsOutputs, ARenameByHandleReplacesOnlyWhenAskedTo) {
    scratch_dir dir;
    write_file(dir / "old", text_bytes("old"));
    write_file(dir / "new", text_bytes("new"));
    native_file fresh =
        native_files::open_wide(utf8(dir / "new"), DELETE, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
    ASSERT_NE(fresh, no_file);
    EXPECT_FALSE(native_files::rename_by_handle(fresh, utf8(dir / "old"), false));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_EQ(read_file(dir / "old"), text_bytes("old"));
    EXPECT_TRUE(native_files::rename_by_handle(fresh, utf8(dir / "old"), true))
        << last_error_text("the rename");
    native_files::close_checked(fresh);
    EXPECT_EQ(read_file(dir / "old"), text_bytes("new"));
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"old"});
}

// An output the command may not have, beside the input of the command that names it.
class WindowsRefusedOutputs : public ::testing::Test {
protected:
    void SetUp() override {
        write_file(dir / "in", text_bytes("input"));
        input = input_file::open(utf8(dir / "in"));
        ASSERT_TRUE(input);
    }
    scratch_dir dir;
    std::optional<input_file> input;
};

TEST_F(WindowsRefusedOutputs, AReadOnlyOneIsRefusedAndLeftAsItWas) {
    const fs::path read_only = dir / "read-only.bin";
    write_file(read_only, text_bytes("kept"));
    ASSERT_TRUE(SetFileAttributesW(read_only.c_str(), FILE_ATTRIBUTE_READONLY));
    HANDLE probe = CreateFileW(read_only.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
    if (probe != INVALID_HANDLE_VALUE) {
        CloseHandle(probe);
        SetFileAttributesW(read_only.c_str(), FILE_ATTRIBUTE_NORMAL);
        GTEST_SKIP() << "this user may write a read-only file here (wine run by root)";
    }
    for (const input_as_output same : {input_as_output::refused, input_as_output::replaced}) {
        const output_or_refusal refused = open_output(utf8(read_only), *input, same);
        EXPECT_EQ(refused.refusal, file_refusal::not_created);
    }
    SetFileAttributesW(read_only.c_str(), FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(read_file(read_only), text_bytes("kept"));
}

TEST_F(WindowsRefusedOutputs, OneHeldWithoutSharingIsRefusedAndLeftAsItWas) {
    const fs::path held = dir / "held.bin";
    write_file(held, text_bytes("held"));
    HANDLE holder = CreateFileW(held.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    const output_or_refusal busy = open_output(utf8(held), *input, input_as_output::refused);
    const DWORD error = GetLastError();
    EXPECT_EQ(busy.refusal, file_refusal::not_created);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_FALSE(input_file::open(utf8(held)));
    CloseHandle(holder);
    EXPECT_EQ(read_file(held), text_bytes("held"));
}

// What a Windows user meets, through the program: a file another program holds without
// sharing it, and a folder that does not exist, give the one line and status of the
// same failure on POSIX, and change nothing.
TEST(WindowsErrors, HeldFilesAndMissingFoldersGiveTheLinuxMessages) {
    struct error_case {
        const char* what;
        std::vector<std::string> args;
        const char* held;  // a file held without sharing during the run, or null
        std::string message;
    };
    const error_case cases[] = {
        {"-c of a held input", {"-c", "plain", "enc"}, "plain", messages::input_missing},
        {"-c to a held output", {"-c", "plain", "enc"}, "enc", messages::output_not_created},
        {"-c to a missing folder", {"-c", "plain", "missing\\enc"}, nullptr, messages::output_not_created},
        {"-d of a held input", {"-d", "old.enc", "back"}, "old.enc", messages::input_missing},
        {"-d to a held output", {"-d", "old.enc", "back"}, "back", messages::output_not_created},
        {"-d to a missing folder", {"-d", "old.enc", "missing\\back"}, nullptr, messages::output_not_created},
        {"-d with temp.bin held", {"-d", "old.enc", "back"}, "temp.bin", messages::temp_not_created},
    };
    for (const error_case& c : cases) {
        SCOPED_TRACE(c.what);
        scratch_dir dir;
        write_file(dir / "plain", random_bytes(1000, 8));
        expect_run(run_quorvan({"-c", "plain", "old.enc"}, dir.path(), full_key_line),
                   encrypt_banner("plain") + encrypt_done, 0, "making the input");
        if (c.held != nullptr && !fs::exists(dir / c.held)) {
            write_file(dir / c.held, text_bytes("held"));
        }
        std::vector<std::pair<std::string, bytes>> before;
        for (const std::string& name : list_dir(dir.path())) {
            before.emplace_back(name, read_file(dir / name));
        }
        HANDLE holder = c.held == nullptr ? INVALID_HANDLE_VALUE
                                          : CreateFileW((dir / c.held).c_str(), GENERIC_READ, 0, nullptr,
                                                        OPEN_EXISTING, 0, nullptr);
        ASSERT_TRUE(c.held == nullptr || holder != INVALID_HANDLE_VALUE);
        const run_result r = run_quorvan(c.args, dir.path(), full_key_line);
        if (holder != INVALID_HANDLE_VALUE) {
            CloseHandle(holder);
        }
        const std::string banner = c.args[0] == "-c" ? encrypt_banner(c.args[1]) : decrypt_banner(c.args[1]);
        expect_run(r, banner + c.message, 1, c.what);
        std::vector<std::pair<std::string, bytes>> after;
        for (const std::string& name : list_dir(dir.path())) {
            after.emplace_back(name, read_file(dir / name));
        }
        // Only the state files move on, as a "-c" that failed after its IV moves them, and
        // a "-d" leaves its decrypted stream in a temp.bin it made, as on POSIX.
        const bool temp_made = c.held == nullptr || std::string(c.held) != temp_file_name;
        const auto moves_on = [&](const std::pair<std::string, bytes>& f) {
            return f.first == iv_file_name || f.first == counter_file_name ||
                   (temp_made && f.first == temp_file_name);
        };
        std::erase_if(before, moves_on);
        std::erase_if(after, moves_on);
        EXPECT_EQ(after, before);
    }
}

// An input that is a pipe is read to its end, in whatever pieces its writer sends and
// however long it pauses: "-c" of a named pipe, then "-d" back.
TEST(WindowsPipes, AnInputFromANamedPipeIsReadToItsEnd) {
    scratch_dir dir;
    const std::string pipe_name = "\\\\.\\pipe\\quorvan-test-" + std::to_string(GetCurrentProcessId());
    const std::wstring wide_pipe(pipe_name.begin(), pipe_name.end());
    HANDLE feed = CreateNamedPipeW(wide_pipe.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1,
                                   1 << 16, 1 << 16, 0, nullptr);
    ASSERT_NE(feed, INVALID_HANDLE_VALUE) << last_error_text("CreateNamedPipeW");
    const bytes plain = random_bytes(3 << 20, 13);
    std::thread writer([&] {
        if (!ConnectNamedPipe(feed, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) {
            CloseHandle(feed);
            return;
        }
        std::size_t done = 0;
        for (std::size_t piece = 1; done < plain.size(); piece = piece * 3 + 1) {
            const std::size_t size = std::min(piece % 200000 + 1, plain.size() - done);
            DWORD written = 0;
            if (!WriteFile(feed, plain.data() + done, static_cast<DWORD>(size), &written, nullptr)) {
                break;
            }
            done += written;
            if (piece % 7 == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a writer that pauses
            }
        }
        CloseHandle(feed);  // the reader then meets the end once it has read everything
    });
    const run_result encrypted = run_quorvan({"-c", pipe_name, "enc"}, dir.path(), full_key_line);
    writer.join();
    expect_run(encrypted, encrypt_banner(pipe_name) + encrypt_done, 0, "-c of the pipe");
    expect_run(run_quorvan({"-d", "enc", "back"}, dir.path(), full_key_line),
               decrypt_banner("enc") + decrypt_done, 0, "-d");
    EXPECT_EQ(read_file(dir / "back"), plain);
}

TEST(WindowsSizes, AnInputPast4GiBHasItsSizeAndItsTail) {
    scratch_dir dir;
    const fs::path path = dir / "big.bin";
    constexpr std::uint64_t beyond = (std::uint64_t{5} << 30) + 7;  // 5 GiB and a little
    const bytes tail = text_bytes("past four gibibytes");
    {
        HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
        ASSERT_NE(handle, INVALID_HANDLE_VALUE);
        DWORD returned = 0;  // sparse where the file system can: the gap then costs no disk
        DeviceIoControl(handle, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr);
        LARGE_INTEGER at{};
        at.QuadPart = static_cast<LONGLONG>(beyond);
        DWORD written = 0;
        const bool done = SetFilePointerEx(handle, at, nullptr, FILE_BEGIN) &&
                          WriteFile(handle, tail.data(), static_cast<DWORD>(tail.size()), &written, nullptr);
        const std::string why = last_error_text("writing past 4 GiB");
        CloseHandle(handle);
        if (!done) {
            GTEST_SKIP() << "no file past 4 GiB here: " << why;
        }
    }
    std::optional<input_file> in = input_file::open(utf8(path));
    ASSERT_TRUE(in);
    EXPECT_EQ(in->size(), beyond + tail.size());
    bytes seen(tail.size());
    const read_result got = in->read_at(seen.data(), seen.size(), beyond);
    ASSERT_TRUE(got.ok);
    EXPECT_EQ(seen, tail);
    // read_at leaves the position where it was, as pread does.
    std::uint8_t first = 0xFF;
    ASSERT_EQ(in->read(&first, 1).size, 1u);
    EXPECT_EQ(first, 0);
}

}  // namespace
}  // namespace quorvan::testing

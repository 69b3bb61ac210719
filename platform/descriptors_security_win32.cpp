// Security descriptors and owners: the owner-only DACL, who owns a file, and the
// permissions a replacement takes from the file it replaces.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>

#include <cstdint>
#include <vector>

#include "platform/descriptors.h"
#include "platform/descriptors_win32.h"

namespace quorvan::native_files {
namespace {

// The structure at the start of the buffer points into the buffer itself (a TOKEN_USER's
// SID follows it), so the buffer is moved out, never copied: a copy's pointers would still
// lead into the freed original.
std::vector<std::uint8_t> token_information(TOKEN_INFORMATION_CLASS kind) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return {};
    }
    DWORD size = 0;
    GetTokenInformation(token, kind, nullptr, 0, &size);
    std::vector<std::uint8_t> data(size);
    const bool ok = size > 0 && GetTokenInformation(token, kind, data.data(), size, &size);
    CloseHandle(token);
    if (!ok) {
        return {};
    }
    return data;
}

std::vector<std::uint8_t> copy_of_sid(PSID sid) {
    const auto* bytes = static_cast<const std::uint8_t*>(sid);
    return {bytes, bytes + GetLengthSid(sid)};
}

// The running user's SID, and the token's default owner of new objects.
std::vector<std::uint8_t> token_sid(TOKEN_INFORMATION_CLASS kind) {
    const std::vector<std::uint8_t> data = token_information(kind);
    if (data.empty()) {
        return {};
    }
    PSID sid = kind == TokenUser ? reinterpret_cast<const TOKEN_USER*>(data.data())->User.Sid
                                 : reinterpret_cast<const TOKEN_OWNER*>(data.data())->Owner;
    return copy_of_sid(sid);
}

}  // namespace

struct security_descriptor {
    SECURITY_DESCRIPTOR descriptor{};
    std::vector<std::uint8_t> user;
    std::vector<std::uint8_t> acl;
};

void* system_descriptor(const security_descriptor* security) {
    return security == nullptr ? nullptr : const_cast<SECURITY_DESCRIPTOR*>(&security->descriptor);
}

void security_deleter::operator()(security_descriptor* descriptor) const {
    delete descriptor;
}

owner_only_security owner_only() {
    owner_only_security security(new security_descriptor);
    security->user = token_sid(TokenUser);
    if (security->user.empty()) {
        return nullptr;
    }
    PSID user = security->user.data();
    const DWORD acl_size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(user);
    security->acl.resize((acl_size + 3) & ~DWORD{3});  // an ACL's size is a multiple of 4
    auto* acl = reinterpret_cast<ACL*>(security->acl.data());
    if (!InitializeAcl(acl, static_cast<DWORD>(security->acl.size()), ACL_REVISION) ||
        !AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, user) ||
        !InitializeSecurityDescriptor(&security->descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&security->descriptor, TRUE, acl, FALSE) ||
        !SetSecurityDescriptorControl(&security->descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
        return nullptr;
    }
    return security;
}

bool secure(native_file file, const security_descriptor& security) {
    auto* acl = reinterpret_cast<ACL*>(const_cast<std::uint8_t*>(security.acl.data()));
    return SetSecurityInfo(handle_of(file), SE_FILE_OBJECT,
                           DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                           acl, nullptr) == ERROR_SUCCESS;
}

bool owned_by_user(native_file file, bool or_system) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(handle_of(file), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                        nullptr, &descriptor) != ERROR_SUCCESS) {
        return false;
    }
    bool trusted = false;
    for (const TOKEN_INFORMATION_CLASS kind : {TokenUser, TokenOwner}) {
        std::vector<std::uint8_t> sid = token_sid(kind);
        trusted = trusted || (!sid.empty() && owner != nullptr && EqualSid(owner, sid.data()));
    }
    if (or_system && owner != nullptr) {
        trusted = trusted || IsWellKnownSid(owner, WinLocalSystemSid) ||
                  IsWellKnownSid(owner, WinBuiltinAdministratorsSid);
    }
    LocalFree(descriptor);
    return trusted;
}

// Gives the open `file` the DACL of `target`, as ReplaceFileW would.
void take_permissions_of(native_file file, const std::wstring& target) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoW(target.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                              &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
        return;
    }
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(descriptor, &control, &revision);
    const SECURITY_INFORMATION which =
        DACL_SECURITY_INFORMATION |
        ((control & SE_DACL_PROTECTED) != 0 ? PROTECTED_DACL_SECURITY_INFORMATION
                                            : UNPROTECTED_DACL_SECURITY_INFORMATION);
    SetSecurityInfo(handle_of(file), SE_FILE_OBJECT, which, nullptr, nullptr, dacl, nullptr);
    LocalFree(descriptor);
}

}  // namespace quorvan::native_files

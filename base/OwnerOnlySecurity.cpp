#include "base/OwnerOnlySecurity.h"

namespace {

struct Handle {
    HANDLE value = nullptr;
    ~Handle()
    {
        if (value != nullptr)
            CloseHandle(value);
    }
};

}  // namespace

OwnerOnlySecurity::OwnerOnlySecurity()
{
    Handle token;
    DWORD size = 0;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token.value) ||
        (!GetTokenInformation(token.value, TokenUser, nullptr, 0, &size) &&
         GetLastError() != ERROR_INSUFFICIENT_BUFFER)) {
        error_ = GetLastError();
        return;
    }
    user_.resize(size);
    if (!GetTokenInformation(token.value, TokenUser, user_.data(), size, &size)) {
        error_ = GetLastError();
        return;
    }
    PSID sid = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;
    acl_.resize(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(sid));
    PACL acl = reinterpret_cast<PACL>(acl_.data());
    if (!InitializeAcl(acl, static_cast<DWORD>(acl_.size()), ACL_REVISION) ||
        !AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid) ||
        !InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) ||
        // Protected: the folder's inheritable entries do not join it.
        !SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
        error_ = GetLastError();
        return;
    }
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = &descriptor_;
    attributes_.bInheritHandle = FALSE;
}

// Windows: the security attributes of a file that only the user the process
// runs as may open, what mode 0600 gives elsewhere: one entry granting that
// user full access, none inherited from the folder.
#pragma once

#include <windows.h>

#include <vector>

class OwnerOnlySecurity {
public:
    OwnerOnlySecurity();
    OwnerOnlySecurity(const OwnerOnlySecurity&) = delete;
    OwnerOnlySecurity& operator=(const OwnerOnlySecurity&) = delete;

    // Null when the process's user could not be read (error() says why):
    // a file must then not be created at all.
    SECURITY_ATTRIBUTES* attributes() { return error_ == ERROR_SUCCESS ? &attributes_ : nullptr; }
    DWORD error() const { return error_; }

private:
    std::vector<unsigned char> user_;  // TOKEN_USER and the SID it points into
    std::vector<unsigned char> acl_;
    SECURITY_DESCRIPTOR descriptor_{};
    SECURITY_ATTRIBUTES attributes_{};
    DWORD error_ = ERROR_SUCCESS;
};

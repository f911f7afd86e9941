// One warning line when the trust files could have been put there by
// anyone: a trust root that users other than its owner and the
// administrator can write is no root of trust.
#pragma once

#include <cstddef>
#include <string>

// Looks at root, every folder between it and each trust file, and the trust
// files themselves (relative paths under root); warns about the first one
// writable by others. Returns whether it warned.
bool warnIfTrustRootWritable(const std::string& root, const char* const* trustFiles, std::size_t count);

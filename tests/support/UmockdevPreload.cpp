// Restarts the test program behind the umockdev preload library, so that
// libusb in this process sees the emulated bus. Without the library the
// tests that need it skip.
#include "tools/unitsim/UmockdevRestart.h"

#include <dlfcn.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

__attribute__((constructor)) void restartBehindUmockdev()
{
    // Only where the library is installed: the tests skip otherwise.
    void* probe = dlopen("libumockdev-preload.so.0", RTLD_LAZY | RTLD_LOCAL);
    if (probe == nullptr)
        return;
    dlclose(probe);

    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<std::string> words;
    for (std::size_t start = 0; start < all.size();) {
        const std::size_t end = all.find('\0', start);
        words.push_back(all.substr(start, end - start));
        start = end == std::string::npos ? all.size() : end + 1;
    }
    // Returns when the exec fails: the tests then skip.
    restartBehindUmockdevPreload(words);
}

}  // namespace

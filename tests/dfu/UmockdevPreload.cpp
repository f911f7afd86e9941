// Restarts the test program behind the umockdev preload library, so that
// libusb in this process sees the emulated bus. Without the library the
// tests that need it skip.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr const char* kPreload = "libumockdev-preload.so.0";

__attribute__((constructor)) void restartBehindUmockdev()
{
    const char* current = std::getenv("LD_PRELOAD");
    if (current != nullptr && std::strstr(current, "libumockdev-preload") != nullptr)
        return;
    if (std::getenv("MIRAMEND_UMOCKDEV_RESTARTED") != nullptr)
        return;  // tried once; the library did not load
    void* probe = dlopen(kPreload, RTLD_LAZY | RTLD_LOCAL);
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
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    std::string preload = kPreload;
    if (current != nullptr && *current != '\0')
        preload += std::string(":") + current;
    setenv("LD_PRELOAD", preload.c_str(), 1);
    std::string asan = "verify_asan_link_order=0";
    if (const char* options = std::getenv("ASAN_OPTIONS"); options != nullptr && *options != '\0')
        asan = std::string(options) + ":" + asan;
    setenv("ASAN_OPTIONS", asan.c_str(), 1);
    setenv("MIRAMEND_UMOCKDEV_RESTARTED", "1", 1);
    execv("/proc/self/exe", argv.data());
    // exec failed: carry on without the emulated bus; the tests skip.
}

}  // namespace

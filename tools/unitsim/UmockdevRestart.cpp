/*
 * Prepares the environment and replaces the running process with a fresh copy of the same program.
 * The environment must be complete before execv(), which hands it on.
 */
#include "tools/unitsim/UmockdevRestart.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

void restartBehindUmockdevPreload(const std::vector<std::string>& arguments)
{
    const char* current = std::getenv("LD_PRELOAD");
    if ((current != nullptr && std::strstr(current, "libumockdev-preload") != nullptr) ||
        std::getenv("MIRAMEND_UMOCKDEV_RESTARTED") != nullptr || arguments.empty())
        return;
    std::string preload = "libumockdev-preload.so.0";
    // Libraries that were preloaded already stay in the list, behind the new one.
    if (current != nullptr && *current != '\0')
        preload += std::string(":") + current;
    setenv("LD_PRELOAD", preload.c_str(), 1);
    // A sanitizer build refuses to start behind a preloaded library otherwise.
    std::string asan = "verify_asan_link_order=0";
    if (const char* options = std::getenv("ASAN_OPTIONS"); options != nullptr && *options != '\0')
        asan = std::string(options) + ":" + asan;
    setenv("ASAN_OPTIONS", asan.c_str(), 1);
    // The mark ends the restarts even if the preload library does not show up in the new process.
    setenv("MIRAMEND_UMOCKDEV_RESTARTED", "1", 1);
    std::vector<char*> argv;
    for (const std::string& word : arguments)
        argv.push_back(const_cast<char*>(word.c_str()));
    // The argument array of execv() has to end with a null pointer.
    argv.push_back(nullptr);
    execv("/proc/self/exe", argv.data());
}

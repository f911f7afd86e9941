#include "tests/support/RunProcess.h"

#include "tests/support/ChildProcess.h"

#include <chrono>
#include <cstdlib>
#include <unistd.h>

void execOrExit(const std::vector<std::string>& argv)
{
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
}

std::string buildPath(const std::string& relative)
{
    if (const char* dir = std::getenv("MIRAMEND_BUILD_DIR"))
        return std::string(dir) + "/" + relative;
    // Test programs live two folders below the build folder (tests/<suite>/).
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string dir = n > 0 ? std::string(self, static_cast<std::size_t>(n)) : std::string("./x");
    for (int i = 0; i < 3; ++i)
        dir = dir.substr(0, dir.rfind('/'));
    return dir + "/" + relative;
}

ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& options)
{
    ChildProcess child(argv, options);
    return child.finish(ChildProcess::Clock::now() + std::chrono::seconds(options.timeoutSeconds));
}

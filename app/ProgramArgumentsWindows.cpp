#include "app/ProgramArguments.h"

#include "base/WideText.h"

#include <windows.h>

#include <shellapi.h>

#include <memory>

namespace {

struct LocalMemoryFree {
    void operator()(LPWSTR* p) const { LocalFree(p); }
};

}  // namespace

ProgramArguments::ProgramArguments(int argc, char** argv)
{
    int count = 0;
    const std::unique_ptr<LPWSTR, LocalMemoryFree> wide(CommandLineToArgvW(GetCommandLineW(), &count));
    if (wide && count == argc) {
        for (int i = 0; i < count; ++i)
            texts_.push_back(utf8FromWide(wide.get()[i]));
    } else {
        // Parsed differently than the runtime did: keep what main was given.
        texts_.assign(argv, argv + argc);
    }
    for (const std::string& text : texts_)
        pointers_.push_back(text.c_str());
}

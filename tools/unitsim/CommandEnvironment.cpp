#include "tools/unitsim/CommandEnvironment.h"

#include "base/StandInImages.h"

extern char** environ;

CommandEnvironment::CommandEnvironment()
{
    const std::string allow = std::string(StandInImages::kAllowVariable) + "=";
    bool named = false;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        entries_.emplace_back(*entry);
        named = named || entries_.back().starts_with(allow);
    }
    if (!named)
        entries_.push_back(allow + "1");
    for (std::string& entry : entries_)
        pointers_.push_back(entry.data());
    pointers_.push_back(nullptr);
}

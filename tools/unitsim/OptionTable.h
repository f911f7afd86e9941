// Command-line options as data: each part of the simulator registers its
// own entries (name, argument, help, handler), and --help lists them by
// section.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class OptionTable {
public:
    // Gets the argument (empty for a flag); false with a message rejects it.
    using Handler = std::function<bool(const std::string& value, std::string& error)>;

    struct Option {
        std::string name;      // "--delay-ms"
        std::string argument;  // "MS"; empty for a flag
        std::string help;
        Handler handler;
        std::string section;
    };

    // Later options belong to this section of the help text.
    void beginSection(std::string title);
    // false when the name is taken.
    bool add(std::string name, std::string argument, std::string help, Handler handler);
    bool addFlag(std::string name, std::string help, std::function<void()> action);

    // Accepts "--name VALUE" and "--name=VALUE"; stops at the first error.
    bool parse(int argc, const char* const* argv, std::string& error) const;
    std::string helpText() const;

    const Option* find(const std::string& name) const;

private:
    std::vector<Option> options_;
    std::vector<std::string> sections_;
    std::string section_;
};

// Strict number parsers for handlers (decimal, or hex with 0x).
bool parseOptionNumber(const std::string& text, std::uint64_t& value);
bool parseOptionNumber(const std::string& text, std::uint32_t& value);
// Text with the escapes \n \r \t \0 \\ and \xHH.
bool parseOptionText(const std::string& text, std::string& value);

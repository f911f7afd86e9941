#include "tools/unitsim/OptionTable.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

void OptionTable::beginSection(std::string title)
{
    section_ = std::move(title);
    sections_.push_back(section_);
}

bool OptionTable::add(std::string name, std::string argument, std::string help, Handler handler)
{
    if (find(name) != nullptr)
        return false;
    options_.push_back({std::move(name), std::move(argument), std::move(help), std::move(handler), section_});
    return true;
}

bool OptionTable::addFlag(std::string name, std::string help, std::function<void()> action)
{
    return add(std::move(name), "", std::move(help), [action = std::move(action)](const std::string&, std::string&) {
        action();
        return true;
    });
}

const OptionTable::Option* OptionTable::find(const std::string& name) const
{
    for (const Option& option : options_)
        if (option.name == name)
            return &option;
    return nullptr;
}

bool OptionTable::parse(int argc, const char* const* argv, std::string& error) const
{
    for (int i = 1; i < argc; ++i) {
        std::string word = argv[i];
        std::string value;
        bool inlineValue = false;
        const std::size_t equals = word.find('=');
        if (word.rfind("--", 0) == 0 && equals != std::string::npos) {
            value = word.substr(equals + 1);
            word.resize(equals);
            inlineValue = true;
        }
        const Option* option = find(word);
        if (option == nullptr) {
            error = "unknown option: " + word;
            return false;
        }
        if (option->argument.empty()) {
            if (inlineValue) {
                error = word + " takes no argument";
                return false;
            }
        } else if (!inlineValue) {
            if (i + 1 >= argc) {
                error = word + " needs an argument (" + option->argument + ")";
                return false;
            }
            value = argv[++i];
        }
        std::string reason;
        if (!option->handler(value, reason)) {
            error = word + ": " + (reason.empty() ? "invalid argument '" + value + "'" : reason);
            return false;
        }
    }
    return true;
}

std::string OptionTable::helpText() const
{
    std::string text;
    std::vector<std::string> order{""};
    order.insert(order.end(), sections_.begin(), sections_.end());
    for (const std::string& section : order) {
        bool heading = false;
        for (const Option& option : options_) {
            if (option.section != section)
                continue;
            if (!heading && !section.empty())
                text += "\n" + section + ":\n";
            heading = true;
            std::string left = "  " + option.name + (option.argument.empty() ? "" : " " + option.argument);
            if (left.size() < 28)
                left.resize(28, ' ');
            else
                left += "\n" + std::string(28, ' ');
            text += left + option.help + "\n";
        }
    }
    return text;
}

bool parseOptionNumber(const std::string& text, std::uint64_t& value)
{
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ')
        return false;
    errno = 0;
    char* end = nullptr;
    // Hex with 0x, else decimal (a leading 0 does not mean octal).
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const unsigned long long parsed = std::strtoull(text.c_str(), &end, hex ? 16 : 10);
    if (errno != 0 || end == text.c_str() || *end != '\0')
        return false;
    value = parsed;
    return true;
}

bool parseOptionNumber(const std::string& text, std::uint32_t& value)
{
    std::uint64_t wide = 0;
    if (!parseOptionNumber(text, wide) || wide > UINT32_MAX)
        return false;
    value = static_cast<std::uint32_t>(wide);
    return true;
}

bool parseOptionText(const std::string& text, std::string& value)
{
    std::string result;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            result += text[i];
            continue;
        }
        const char c = text[++i];
        switch (c) {
        case 'n': result += '\n'; break;
        case 'r': result += '\r'; break;
        case 't': result += '\t'; break;
        case '0': result += '\0'; break;
        case '\\': result += '\\'; break;
        case 'x': {
            const std::string digits = text.substr(i + 1, 2);
            if (digits.size() != 2 || !std::isxdigit(static_cast<unsigned char>(digits[0])) ||
                !std::isxdigit(static_cast<unsigned char>(digits[1])))
                return false;
            const unsigned long byte = std::strtoul(digits.c_str(), nullptr, 16);
            result += static_cast<char>(byte);
            i += 2;
            break;
        }
        default:
            return false;
        }
    }
    value = std::move(result);
    return true;
}

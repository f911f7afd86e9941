#include "base/PortPathText.h"

#include <cctype>

namespace {

// USB 3.0 allows seven tiers of hubs below the root.
constexpr int kMaxPortDepth = 7;

bool isNumberRun(const std::string& text, std::size_t begin, std::size_t end)
{
    if (begin >= end || end - begin > 3)
        return false;
    for (std::size_t i = begin; i < end; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i])))
            return false;
    }
    return true;
}

}  // namespace

std::string formatUsbPortPath(std::uint8_t busNumber, const std::uint8_t* ports, int count)
{
    std::string text = std::to_string(busNumber);
    for (int i = 0; i < count; ++i) {
        text += i == 0 ? '-' : '.';
        text += std::to_string(ports[i]);
    }
    return text;
}

bool isUsbPortPath(const std::string& text)
{
    const std::size_t dash = text.find('-');
    if (dash == std::string::npos || !isNumberRun(text, 0, dash))
        return false;
    std::size_t begin = dash + 1;
    int depth = 0;
    for (;;) {
        const std::size_t dot = text.find('.', begin);
        const std::size_t end = dot == std::string::npos ? text.size() : dot;
        if (!isNumberRun(text, begin, end) || ++depth > kMaxPortDepth)
            return false;
        if (dot == std::string::npos)
            return true;
        begin = dot + 1;
    }
}

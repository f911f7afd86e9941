#include "base/StringHelpers.h"

#include <cassert>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace {

[[noreturn]] void formatAssertion(const char* expression)
{
    std::fprintf(stderr, "Assertion failed: %s, file StringHelpers, line %d\n", expression, __LINE__);
    std::abort();
}

template <typename T>
bool parseUnsigned(T& result, std::string_view text, int base)
{
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    if (base == 0 || base == 16) {
        std::size_t j = i;
        bool negative = false;
        if (j < text.size() && text[j] == '-') {
            negative = true;
            ++j;
        }
        if (j + 1 < text.size() && text[j] == '0' && (text[j + 1] == 'x' || text[j + 1] == 'X')) {
            if (negative)
                return false;
            i = j + 2;
            base = 16;
        }
    }
    if (base == 0)
        base = (i < text.size() && text[i] == '0') ? 8 : 10;
    if (base < 2 || base > 36)
        return false;
    std::uint64_t value = 0;
    std::size_t digits = 0;
    for (; i < text.size(); ++i, ++digits) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        int digit;
        if (std::isdigit(c))
            digit = c - '0';
        else if (std::isalpha(c))
            digit = std::tolower(c) - 'a' + 10;
        else
            return false;
        if (digit >= base)
            return false;
        value = value * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
        if (value > std::numeric_limits<T>::max())
            return false;
    }
    if (digits == 0)
        return false;
    result = static_cast<T>(value);
    return true;
}

}  // namespace

void vformatInto(std::string& text, bool append, const char* fmt, va_list args)
{
    if (!append)
        text.clear();
    const int savedErrno = errno;
    char local[4096];
    va_list again;
    va_copy(again, args);
    const int rc = std::vsnprintf(local, sizeof local, fmt, args);
    if (rc < 0) {
        va_end(again);
        formatAssertion("0");
    }
    const auto n = static_cast<std::size_t>(rc);
    if (n < sizeof local) {
        text.append(local, n);
        va_end(again);
        return;
    }
    // Longer results are formatted a second time straight into the text.
    const std::size_t len = text.size();
    text.resize(len + n);
    errno = savedErrno;
    const int rc2 = std::vsnprintf(text.data() + len, n + 1, fmt, again);
    va_end(again);
    if (!(rc2 != -1 && static_cast<std::size_t>(rc2) <= n))
        formatAssertion("rc != -1 && n <= len");
}

std::string format(const char* fmt, ...)
{
    std::string text;
    va_list args;
    va_start(args, fmt);
    vformatInto(text, false, fmt, args);
    va_end(args);
    return text;
}

void appendFormat(std::string& text, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    vformatInto(text, true, fmt, args);
    va_end(args);
}

bool parseNumber(std::uint8_t& result, std::string_view text, int base)
{
    return parseUnsigned(result, text, base);
}

bool parseNumber(std::uint32_t& result, std::string_view text, int base)
{
    return parseUnsigned(result, text, base);
}

void trim(std::string& text)
{
    static constexpr const char* kBlank = " \t\r\n";
    const std::size_t first = text.find_first_not_of(kBlank);
    if (first == std::string::npos) {
        text.clear();
        return;
    }
    const std::size_t last = text.find_last_not_of(kBlank);
    text = text.substr(first, last - first + 1);
}

std::string toUpper(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

std::string toHex(const void* bytes, std::size_t count)
{
    static const char kDigits[] = "0123456789abcdef";
    const auto* p = static_cast<const unsigned char*>(bytes);
    std::string out(count * 2, '\0');
    for (std::size_t i = 0; i < count; ++i) {
        out[2 * i] = kDigits[p[i] >> 4];
        out[2 * i + 1] = kDigits[p[i] & 0x0F];
    }
    return out;
}

SplitText::Position SplitText::next(Position position) const
{
    const auto size = static_cast<std::ptrdiff_t>(text.size());
    const bool whole = (flags & kWholeDelimiter) != 0 || delimiter.size() == 1;
    for (;;) {
        if (position.start < 0)
            return position;
        std::ptrdiff_t start = position.start;
        if (position.length >= 0) {
            if (position.start + position.length >= size)
                return Position{-1, 0};
            start = position.start + position.length +
                    (whole ? static_cast<std::ptrdiff_t>(delimiter.size()) : 1);
        }
        std::ptrdiff_t end = size;
        if (start < size && !delimiter.empty()) {
            const std::size_t found = whole ? text.find(delimiter, static_cast<std::size_t>(start))
                                            : text.find_first_of(delimiter, static_cast<std::size_t>(start));
            if (found != std::string_view::npos)
                end = static_cast<std::ptrdiff_t>(found);
        }
        position.start = start;
        position.length = start < size ? end - start : 0;
        if (position.length > 0 || (flags & kKeepEmpty) != 0)
            return position;
    }
}

std::string_view SplitText::field(Position position) const
{
    if (position.start < 0 || static_cast<std::size_t>(position.start) >= text.size())
        return {};
    return text.substr(static_cast<std::size_t>(position.start), static_cast<std::size_t>(position.length));
}

int scanFields(const SplitText& split, std::string* a, std::string* b, std::string* c)
{
    std::string* outputs[] = {a, b, c};
    int assigned = 0;
    SplitText::Position pos = split.first();
    for (std::string* out : outputs) {
        if (out == nullptr || pos.done())
            break;
        *out = std::string(split.field(pos));
        ++assigned;
        pos = split.next(pos);
    }
    return assigned;
}

int scanFields(const SplitText& split, std::uint32_t* a, std::uint32_t* b)
{
    std::uint32_t* outputs[] = {a, b};
    int assigned = 0;
    SplitText::Position pos = split.first();
    for (std::uint32_t* out : outputs) {
        if (out == nullptr || pos.done())
            break;
        if (!parseNumber(*out, split.field(pos), 10))
            break;
        ++assigned;
        pos = split.next(pos);
    }
    return assigned;
}

// Text helpers: printf-style formatting into std::string, strict number
// parsing, trimming, upper-casing, hex text and a field splitter.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

void vformatInto(std::string& text, bool append, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));
std::string format(const char* format, ...) __attribute__((format(printf, 1, 2)));
void appendFormat(std::string& text, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Strict conversion: optional leading white space, then digits up to the
// end of the view; base 0 and 16 accept a 0x prefix. result is written only
// on success.
bool parseNumber(std::uint8_t& result, std::string_view text, int base);
bool parseNumber(std::uint32_t& result, std::string_view text, int base);

void trim(std::string& text);
std::string toUpper(std::string_view text);
std::string toHex(const void* bytes, std::size_t count);

struct SplitText {
    static constexpr unsigned kKeepEmpty = 0x01;
    static constexpr unsigned kWholeDelimiter = 0x02;

    struct Position {
        std::ptrdiff_t start = 0;  // -1: no field left
        std::ptrdiff_t length = -1;
        bool done() const { return start < 0; }
    };

    std::string_view text;
    std::string_view delimiter;
    unsigned flags = 0;

    Position first() const { return next(Position{}); }
    Position next(Position position) const;
    std::string_view field(Position position) const;
};

// Assigns the fields in order to up to three texts, or to up to two numbers
// (base 10); returns how many were assigned, stopping at the first number
// that does not parse.
int scanFields(const SplitText& split, std::string* a, std::string* b = nullptr, std::string* c = nullptr);
int scanFields(const SplitText& split, std::uint32_t* a, std::uint32_t* b = nullptr);

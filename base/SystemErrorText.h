// Texts of the operating system's and the C library's error numbers, for
// errorText. One implementation per platform; both always leave a
// NUL-terminated text in the buffer.
#pragma once

#include <cstddef>
#include <cstdint>

// The C library's text for an errno value.
void crtErrorText(int number, char* buffer, std::size_t size);

// The operating system's message for an error number it reported.
void systemErrorText(std::uint32_t number, char* buffer, std::size_t size);

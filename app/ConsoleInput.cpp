#include "app/ConsoleInput.h"

#include "base/StringHelpers.h"

#include <cstdio>

std::string readLine(const char* prompt)
{
    std::fputs(prompt, stdout);
    std::fflush(stdout);
    std::string answer;
    for (int c = std::getchar(); c != EOF && c != '\n'; c = std::getchar())
        answer.push_back(static_cast<char>(c));
    std::fputs("\n", stdout);
    std::fflush(stdout);
    trim(answer);
    return answer;
}

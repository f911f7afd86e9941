#include "app/ConsoleInput.h"

#include "app/ConsoleReader.h"
#include "base/StringHelpers.h"

#include <cstdio>

std::string readLine(const char* prompt)
{
    std::fputs(prompt, stdout);
    std::fflush(stdout);
    std::string answer;
    ConsoleReader& input = ConsoleReader::instance();
    for (char c = 0; input.next(c) && c != '\n';)
        answer.push_back(c);
    std::fputs("\n", stdout);
    std::fflush(stdout);
    trim(answer);
    return answer;
}

std::string unquoteFileName(std::string text)
{
    if (text.size() < 2)
        return text;
    const char quote = text.front();
    if ((quote != '"' && quote != '\'') || text.back() != quote)
        return text;
    // One pair only: a quote inside means the name is not simply enclosed.
    const std::string inner = text.substr(1, text.size() - 2);
    if (inner.find(quote) != std::string::npos)
        return text;
    return inner;
}

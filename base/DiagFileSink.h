// The log file of a run: every diagnostic line up to its level, each with a
// time stamp, appended to a file after a header that says which program ran
// how and where. Registered with the diagnostic facility while attached.
#pragma once

#include "base/Diag.h"
#include "base/ErrorCode.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

class DiagFileSink : public DiagLineSink {
public:
    // Opens path for appending; null and the error when it cannot be opened.
    static std::unique_ptr<DiagFileSink> open(const std::string& path, ErrorCode& error);
    ~DiagFileSink() override;
    DiagFileSink(const DiagFileSink&) = delete;
    DiagFileSink& operator=(const DiagFileSink&) = delete;

    // The run's header: program and version, command line, operating system.
    void writeHeader(const std::string& program, const std::string& commandLine, const std::string& system);
    // Takes the facility's lines up to level from now on, until destroyed.
    void attach(unsigned level);
    // A time-stamped line of the run's own (outcome, operator actions),
    // written here only.
    void note(const std::string& text);

    void writeLine(LogLevel level, const char* line, std::size_t length) override;

private:
    explicit DiagFileSink(std::FILE* file) : file_(file) {}
    void writeStamped(const char* text, std::size_t length);

    std::mutex mutex_;
    std::FILE* file_;
    bool attached_ = false;
};

// Opens path for appending as the log file is opened: created open to its
// owner only, never through a symbolic link, and only a regular file; null
// and the error when it cannot be. Other files of the run's own (the
// record of --record) take the same protections from here.
std::FILE* openAppendOnly(const std::string& path, ErrorCode& error);

// The arguments as one line, those with blanks or quotes in double quotes.
std::string commandLineText(int argc, const char* const* argv);

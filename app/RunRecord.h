// The record of a run (--record): every exchange with the unit where it
// meets the operating system, one line per event with its time since the
// record began, written and flushed as the run goes, so a run that hangs or
// is killed leaves a readable record up to that point. The decorators of
// the serial channel and of the USB transport write into it; no layer above
// them knows it exists. The format is in base/RunRecordFormat.h.
#pragma once

#include "base/ErrorCode.h"

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

class RunRecord {
public:
    // Creates path with the protections of the log file; it must be new or
    // empty. Null and the error (a line for the operator) when it cannot be.
    static std::unique_ptr<RunRecord> create(const std::string& path, std::string& error);
    // Writes the closing "end" line.
    ~RunRecord();
    RunRecord(const RunRecord&) = delete;
    RunRecord& operator=(const RunRecord&) = delete;

    void writeHeader(const std::string& program, const std::string& commandLine, const std::string& system);
    // One event line: its time, then text.
    void event(const std::string& text);

    // The data field of bytes the host sends: hex, or the length and
    // SHA-256 of a long write.
    static std::string sentField(const void* bytes, std::size_t length);
    // The data field of bytes the unit sent: always hex ("-" for none).
    static std::string receivedField(const void* bytes, std::size_t length);
    static std::string resultField(ErrorCode code);
    // Microseconds since the record began, for a call's start.
    long long now() const;

private:
    explicit RunRecord(std::FILE* file);

    std::mutex mutex_;
    std::FILE* file_;
    std::chrono::steady_clock::time_point start_;
};

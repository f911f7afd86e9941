// Reads a run's record (--record, format in base/RunRecordFormat.h) into
// its header and events, checking every line; a malformed record gives one
// error naming the line.
#pragma once

#include "base/Types.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Bytes as the record keeps them: all of them, or the length and SHA-256
// of a long write.
struct RecordedBytes {
    std::size_t length = 0;
    bool digestOnly = false;
    ByteBuffer bytes;                  // when !digestOnly
    std::array<std::uint8_t, 32> sha256{};  // when digestOnly
};

struct RecordEvent {
    std::size_t line = 0;
    long long micros = 0;
    std::string name;                 // "write", "read-some", ...
    std::vector<std::string> fields;  // the words after the name
    std::string rest;                 // the text after the name (a port name may hold blanks)
};

struct RunRecordFile {
    unsigned version = 0;
    std::string program;
    std::string commandLine;
    std::string system;
    std::vector<RecordEvent> events;
    // The run closed it ("end"); a killed run leaves it without.
    bool complete = false;
};

bool readRunRecord(const std::string& text, RunRecordFile& record, std::string& error);
bool readRunRecordFile(const std::string& path, RunRecordFile& record, std::string& error);
// A data field: hex, "-", or sha256:LENGTH:DIGEST.
bool parseRecordedBytes(const std::string& field, RecordedBytes& out);
bool parseRecordNumber(const std::string& field, unsigned long long& value);
// A libusb result: signed decimal.
bool parseRecordResult(const std::string& field, long long& value);

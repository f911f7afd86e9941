// Helpers of the firmware tests: log capture, a firmware file laid out byte
// by byte at the format's offsets, and a consumer that records its calls.
#pragma once

#include "base/Diag.h"
#include "base/Types.h"
#include "firmware/FirmwareTypes.h"

#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

class LogCapture {
public:
    LogCapture()
    {
        lines().clear();
        diagSetAllLevels(kLogInfo);
        diagSetConsoleLevel(0);
        diagSetEventLogHook(&record);
    }
    ~LogCapture() { diagSetEventLogHook(nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    static std::vector<std::string>& lines()
    {
        static std::vector<std::string> captured;
        return captured;
    }
    bool has(std::string_view text) const
    {
        for (const auto& line : lines())
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }
    // An error-level line whose message is text (the prefix between the
    // level tag and the message depends on the prefix flags).
    bool hasError(std::string_view text) const
    {
        for (const auto& line : lines()) {
            const std::string_view view(line);
            if (view.starts_with("[ERR]:") && view.ends_with(text) &&
                (view.size() == 6 + text.size() || view[view.size() - text.size() - 1] == ':'))
                return true;
        }
        return false;
    }
    std::string all() const
    {
        std::string text;
        for (const auto& line : lines())
            text += line + "\n";
        return text;
    }
    void clear() { lines().clear(); }

private:
    static void record(LogLevel, const char* line) { lines().emplace_back(line); }
};

inline void md5Into(const std::uint8_t* bytes, std::size_t count, std::uint8_t* out)
{
    EVP_Digest(bytes, count, out, nullptr, EVP_md5(), nullptr);
}

inline void putBe32(ByteBuffer& file, std::size_t offset, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        file[offset + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

// A file laid out by hand: header fields at their offsets, each partition
// header at its offset, digests computed here.
struct HandLaidPartition {
    std::uint32_t type;
    std::uint32_t subtype;
    ByteBuffer data;
};

inline ByteBuffer handLaidFirmware(const std::vector<HandLaidPartition>& partitions)
{
    ByteBuffer file(256, 0);
    std::memcpy(&file[16], "QV firmware   ", 14);
    file[30] = 4;
    std::memcpy(&file[31], "040401", 6);
    std::memcpy(&file[37], "040401", 6);
    putBe32(file, 43, 53217);
    std::memcpy(&file[127], "socmend", 7);
    file[177] = 1;
    std::memcpy(&file[178], "x86windows", 10);
    for (const auto& p : partitions) {
        const std::size_t at = file.size();
        file.resize(at + 64 + p.data.size(), 0);
        std::memcpy(&file[at], "QV partition   ", 15);
        file[at + 15] = 4;
        putBe32(file, at + 16, p.subtype);
        putBe32(file, at + 20, static_cast<std::uint32_t>(file.size()));
        putBe32(file, at + 24, p.type);
        md5Into(p.data.data(), p.data.size(), &file[at + 29]);
        if (!p.data.empty())
            std::memcpy(&file[at + 64], p.data.data(), p.data.size());
    }
    md5Into(file.data() + 16, file.size() - 16, file.data());
    return file;
}

inline void refreshFileDigest(ByteBuffer& file) { md5Into(file.data() + 16, file.size() - 16, file.data()); }

inline ByteBuffer pattern(std::size_t size, std::uint8_t seed)
{
    ByteBuffer bytes(size);
    std::uint32_t state = seed * 2654435761u + 1;
    for (auto& b : bytes) {
        state = state * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(state >> 16);
    }
    return bytes;
}

// One consumer call; data pieces of one partition are merged by merged().
struct ConsumerCall {
    enum Kind { FileHeader, PartitionHeaderBytes, Data, EndMark } kind;
    std::uint32_t type = 0;
    std::uint32_t subtype = 0;
    ByteBuffer bytes{};

    bool operator==(const ConsumerCall&) const = default;
};

class ConsumerRecorder {
public:
    PartitionConsumer consumer()
    {
        return [this](const std::uint8_t* data, std::size_t count, FirmwareFlags flags, const PartitionHeader* header) {
            lastFlags = flags;
            ConsumerCall call{ConsumerCall::Data};
            if (header == nullptr)
                call.kind = count == 0 ? ConsumerCall::EndMark : ConsumerCall::FileHeader;
            else if (data == header->bytes())
                call.kind = ConsumerCall::PartitionHeaderBytes;
            if (header != nullptr) {
                call.type = header->type();
                call.subtype = header->subtype();
            }
            if (count > 0)
                call.bytes.assign(data, data + count);
            calls.push_back(std::move(call));
            return calls.size() == failAtCall ? failWith : err::kSuccess;
        };
    }

    // Consecutive data pieces of the same partition as one.
    std::vector<ConsumerCall> merged() const
    {
        std::vector<ConsumerCall> out;
        for (const auto& call : calls) {
            if (call.kind == ConsumerCall::Data && !out.empty() && out.back().kind == ConsumerCall::Data) {
                out.back().bytes.insert(out.back().bytes.end(), call.bytes.begin(), call.bytes.end());
                continue;
            }
            out.push_back(call);
        }
        return out;
    }

    std::vector<ConsumerCall> calls;
    FirmwareFlags lastFlags = 0;
    std::size_t failAtCall = 0;  // 1-based; 0 never
    ErrorCode failWith = err::kSuccess;
};

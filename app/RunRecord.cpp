#include "app/RunRecord.h"

#include "base/DiagFileSink.h"
#include "base/Time.h"
#include "base/RunRecordFormat.h"
#include "base/StringHelpers.h"
#include "crypto/MessageDigest.h"

#include <ctime>

namespace {

std::string hex(const void* bytes, std::size_t length)
{
    static const char digits[] = "0123456789abcdef";
    const auto* p = static_cast<const unsigned char*>(bytes);
    std::string text(length * 2, '0');
    for (std::size_t i = 0; i < length; ++i) {
        text[2 * i] = digits[p[i] >> 4];
        text[2 * i + 1] = digits[p[i] & 15];
    }
    return text;
}

std::string utcNow()
{
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    char text[32] = "unknown";
    if (utcTime(now, parts))
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
    return text;
}

}  // namespace

std::unique_ptr<RunRecord> RunRecord::create(const std::string& path, std::string& error)
{
    ErrorCode code = 0;
    std::FILE* file = openAppendOnly(path, code);
    if (file == nullptr) {
        error = format("Cannot open record file %s: %s", path.c_str(), errorText(code));
        return nullptr;
    }
    // One record per file: a replay reads the file from its first line.
    if (std::fseek(file, 0, SEEK_END) != 0 || std::ftell(file) != 0) {
        std::fclose(file);
        error = format("Cannot use record file %s: it is not empty; name a new file.", path.c_str());
        return nullptr;
    }
    return std::unique_ptr<RunRecord>(new RunRecord(file));
}

RunRecord::RunRecord(std::FILE* file) : file_(file), start_(std::chrono::steady_clock::now()) {}

RunRecord::~RunRecord()
{
    event("end");
    std::fclose(file_);
}

void RunRecord::writeHeader(const std::string& program, const std::string& commandLine, const std::string& system)
{
    const std::string text = format("%s %u\nprogram %s\ncommand-line %s\nsystem %s\nstarted %s\n%s\n",
                                    runrecord::kMagic, runrecord::kVersion, program.c_str(), commandLine.c_str(),
                                    system.c_str(), utcNow().c_str(), runrecord::kHeaderEnd);
    std::lock_guard<std::mutex> lock(mutex_);
    std::fwrite(text.data(), 1, text.size(), file_);
    std::fflush(file_);
}

long long RunRecord::now() const
{
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start_).count();
}

void RunRecord::event(const std::string& text)
{
    std::string line = std::to_string(now());
    line += ' ';
    line += text;
    line += '\n';
    std::lock_guard<std::mutex> lock(mutex_);
    // Flushed line by line: a killed run leaves its record up to here.
    std::fwrite(line.data(), 1, line.size(), file_);
    std::fflush(file_);
}

std::string RunRecord::sentField(const void* bytes, std::size_t length)
{
    if (length <= runrecord::kDigestAbove)
        return receivedField(bytes, length);
    MessageDigest digest(DigestAlgorithm::SHA256);
    digest.update(bytes, length);
    std::uint8_t out[MessageDigest::kMaxSize];
    digest.final(out);
    return format("%s%zu:", runrecord::kDigestPrefix, length) + hex(out, digest.size());
}

std::string RunRecord::receivedField(const void* bytes, std::size_t length)
{
    return length == 0 ? std::string("-") : hex(bytes, length);
}

std::string RunRecord::resultField(ErrorCode code)
{
    return format("0x%x", static_cast<unsigned>(code));
}

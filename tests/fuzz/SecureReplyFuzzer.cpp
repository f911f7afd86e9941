// Replies of the secure SAM-BA monitor: the frame parser on its own, then
// whole transfers of the secure link (version, mailbox and buffer, both
// directions) with every byte the device sends taken from the input, into
// buffers of exactly the size asked for.
#include "samba/SecureSamBaLink.h"
#include "tests/fuzz/FuzzQuiet.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace {

// A channel whose device answers with the fuzzer's bytes, in order; what
// the host writes is accepted and dropped.
class ReplayTty : public SamBaTty {
public:
    ReplayTty(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    ErrorCode open(const std::string&) override { return 0; }
    ErrorCode flushInput() override { return 0; }
    ErrorCode setTimeout(std::uint32_t) override { return 0; }
    ErrorCode clearTimeout() override { return 0; }
    ErrorCode readSome(std::size_t& count, void* buffer, std::size_t maxCount) override
    {
        count = take(buffer, maxCount);
        return count > 0 || maxCount == 0 ? 0 : err::samba::kTimeout;
    }
    ErrorCode writeSome(std::size_t& count, const void*, std::size_t length) override
    {
        count = length;
        return 0;
    }
    ErrorCode readExact(void* buffer, std::size_t length) override
    {
        return take(buffer, length) == length ? 0 : err::samba::kTimeout;
    }
    ErrorCode writeAll(const void*, std::size_t) override { return 0; }

private:
    std::size_t take(void* buffer, std::size_t length)
    {
        const std::size_t n = std::min(length, size_ - offset_);
        std::memcpy(buffer, data_ + offset_, n);
        offset_ += n;
        return n;
    }

    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t offset_ = 0;
};

constexpr std::string_view kOpcodes[] = {"CACK", "ASTA", "SVER"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzzQuietDiagnostics();
    if (size < 3)
        return 0;
    // Byte 0: the opcode the parser expects; byte 1 and 2: the length of the
    // buffer transfers (up to 64 KiB).
    const std::string_view opcode = kOpcodes[data[0] % std::size(kOpcodes)];
    const std::uint32_t length = (std::uint32_t(data[1]) << 8 | data[2]) + 1;
    data += 3;
    size -= 3;

    std::int32_t status = 0;
    std::uint32_t announced = 0;
    const std::string_view frame(reinterpret_cast<const char*>(data), std::min<std::size_t>(size, 23));
    if (parseSecureReply(frame, opcode, status, announced) == 0 && frame.find(opcode) == std::string_view::npos)
        __builtin_trap();  // a frame of another opcode was accepted

    SecureSamBaLink link(std::make_unique<ReplayTty>(data, size));
    link.connect();
    static const std::uint8_t image[64] = {};
    auto state = std::make_shared<AppletState>(image, sizeof(image), 0x220000);
    if (link.uploadApplet(state) != 0)
        return 0;
    link.sendMailbox(state);
    link.executeApplet(state);
    link.receiveMailbox(state);
    // Exactly the size asked for, so that any byte taken beyond it is seen.
    std::vector<std::uint8_t> buffer(length);
    link.receiveBuffer(state, buffer.data(), length);
    link.sendBuffer(state, buffer.data(), length);
    return 0;
}

// Device replies on the AT91 path: the secure ROM's version text and the
// flash applet's mailbox replies (geometry, buffer, statuses) drive the host
// through initialisation, erase planning, reads and writes.
#include "base/StandInImages.h"
#include "hardware/FlashApplet.h"
#include "hardware/SecureSamA5D2Hardware.h"
#include "tests/fuzz/FuzzQuiet.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// A link whose every mailbox reply comes from the fuzzer's bytes.
class ReplayLink : public SamBaLink {
public:
    ReplayLink(const std::uint8_t* data, std::size_t size) : SamBaLink(nullptr), data_(data), size_(size) {}

    bool isSecure() const override { return false; }
    ErrorCode uploadApplet(const AppletStatePtr& state) override
    {
        currentApplet_ = state;
        return 0;
    }
    ErrorCode executeApplet(const AppletStatePtr&) override { return 0; }
    ErrorCode waitForCompletion(const AppletStatePtr&, CompletionWait) override { return 0; }
    ErrorCode receiveMailbox(const AppletStatePtr& state) override
    {
        if (exhausted())
            return err::samba::kTimeout;
        state->reply.clear();
        const std::size_t n = std::min(state->reply.bytes.size(), size_ - offset_);
        std::memcpy(state->reply.data(), data_ + offset_, n);
        offset_ += n;
        return 0;
    }
    ErrorCode sendMailbox(const AppletStatePtr&) override { return exhausted() ? err::samba::kTimeout : 0; }
    ErrorCode receiveBuffer(const AppletStatePtr&, std::uint8_t* data, std::uint32_t length) override
    {
        if (data == nullptr || length == 0)
            return err::kInvalidArgument;
        std::memset(data, 0xA5, length);
        return 0;
    }
    ErrorCode sendBuffer(const AppletStatePtr&, const std::uint8_t* data, std::uint32_t length) override
    {
        return data == nullptr || length == 0 ? err::kInvalidArgument : 0;
    }
    ErrorCode connect() override { return 0; }

private:
    bool exhausted() const { return offset_ >= size_; }

    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t offset_ = 0;
};

std::uint32_t word(const std::uint8_t* data, std::size_t size, std::size_t index)
{
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4 && index * 4 + i < size; ++i)
        value |= std::uint32_t(data[index * 4 + i]) << (8 * i);
    return value;
}

}  // namespace

// The applets of a build without the real images are stand-ins; here they
// only ever go to the replaying link.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    setenv(StandInImages::kAllowVariable, "1", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzzQuietDiagnostics();
    bool newerRom = false;
    SecureSamA5D2Hardware::parseRomVersion(std::string(reinterpret_cast<const char*>(data), std::min<std::size_t>(size, 64)),
                                           newerRom);

    // The first 16 bytes choose the ranges; the rest are mailbox replies.
    if (size < 16)
        return 0;
    const std::uint32_t start = word(data, size, 0);
    const std::uint32_t length = word(data, size, 1) & 0x3FFFFF;  // keep host buffers small
    const std::uint32_t eraseStart = word(data, size, 2);
    const std::uint32_t eraseLength = word(data, size, 3) & 0xFFFFFF;
    ReplayLink link(data + 16, size - 16);
    const AppletImage* image = findAppletImage(AppletTarget::SamA5D2, AppletKind::SerialFlash);
    if (image == nullptr)
        return 0;
    FlashApplet applet(link, *image, 0, 0, {1, 1, 0, 50000000});
    FlashInfo info;
    if (!applet.info(info))
        return 0;
    applet.erase(eraseStart, eraseLength, [](std::uint32_t) { return true; });
    applet.read(start, length, [](const std::uint8_t*, std::uint32_t) { return true; });
    applet.write(start, length, [](std::uint8_t* buffer, std::uint32_t& count) {
        std::memset(buffer, 0x5A, count);
        return true;
    });
    return 0;
}

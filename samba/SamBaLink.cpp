#include "samba/SamBaLink.h"

#include "base/diag_api.h"
#ifdef _WIN32
#include "samba/SamBaTtyWindows.h"
#else
#include "samba/SamBaTtyPosix.h"
#endif
#include "samba/SecureSamBaLink.h"
#include "samba/StandardSamBaLink.h"

#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

SamBaLink::SamBaLink(std::unique_ptr<SamBaTty> tty) : tty_(std::move(tty)) {}

SamBaLink::~SamBaLink() = default;

namespace {

std::unique_ptr<SamBaTty> makeSystemTty()
{
#ifdef _WIN32
    return std::make_unique<SamBaTtyWindows>();
#else
    return std::make_unique<SamBaTtyPosix>();
#endif
}

SamBaTtyFactory& ttyFactory()
{
    static SamBaTtyFactory factory = makeSystemTty;
    return factory;
}

// Reply of the secure monitor to a command it does not know.
constexpr std::size_t kDetectReplySize = 23;
// The line counts as quiet after this long without a byte; bytes that keep
// coming are not waited for longer than the exchange limit.
constexpr std::uint32_t kQuietMs = 100;
constexpr auto kDiscardLimit = std::chrono::seconds(2);

// Drops input until the line has been quiet for kQuietMs: an answer that
// arrives in pieces is thrown away whole, not cut where a flush fell.
ErrorCode discardUntilQuiet(SamBaTty& tty)
{
    ErrorCode result = tty.setTimeout(kQuietMs);
    const auto deadline = std::chrono::steady_clock::now() + kDiscardLimit;
    while (result == 0 && std::chrono::steady_clock::now() < deadline) {
        std::uint8_t scratch[64];
        std::size_t count = 0;
        result = tty.readSome(count, scratch, sizeof(scratch));
        if (result == err::samba::kTimeout) {
            result = 0;
            break;
        }
    }
    tty.clearTimeout();
    return result != 0 ? result : tty.flushInput();
}

}  // namespace

SamBaTtyFactory setSamBaTtyFactory(SamBaTtyFactory factory)
{
    SamBaTtyFactory old = std::move(ttyFactory());
    ttyFactory() = factory ? std::move(factory) : SamBaTtyFactory(makeSystemTty);
    return old;
}

ErrorCode detectLink(std::unique_ptr<SamBaLink>& linkHolder, const std::string& portName)
{
    return detectLink(linkHolder, portName, ttyFactory());
}

ErrorCode detectLink(std::unique_ptr<SamBaLink>& linkHolder, const std::string& portName,
                     const SamBaTtyFactory& factory)
{
    std::unique_ptr<SamBaTty> tty = factory ? factory() : nullptr;
    if (!tty)
        return err::kInvalidArgument;
    ErrorCode result = tty->open(portName);
    if (result != 0)
        return result;

    result = StandardSamBaLink::transact(*tty, "#", -1, nullptr, 0, false);
    if (result != 0)
        return result;
    // Throw away whatever the monitor said to the lone "#".
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    result = discardUntilQuiet(*tty);
    if (result != 0)
        return result;

    char reply[kDetectReplySize + 1] = {};
    result = StandardSamBaLink::transact(*tty, "T#", -1, reply, kDetectReplySize, true);
    std::unique_ptr<SamBaLink> link;
    if (result == 0) {
        LOG_INFO("Detected standard SAM-BA link");
        link = std::make_unique<StandardSamBaLink>(std::move(tty));
    } else if (result == err::samba::kSecureCommandFailed) {
        LOG_INFO("Detected secure SAM-BA link");
        link = std::make_unique<SecureSamBaLink>(std::move(tty));
    } else {
        return result;
    }

    result = link->connect();
    if (result != 0)
        return result;
    linkHolder = std::move(link);
    return 0;
}

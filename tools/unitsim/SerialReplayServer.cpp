#include "tools/unitsim/SerialReplayServer.h"

#include "crypto/MessageDigest.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <unistd.h>

namespace {

constexpr std::size_t kShown = 48;

std::string systemError(const char* what)
{
    return std::string(what) + ": " + std::strerror(errno);
}

std::string hexText(const std::uint8_t* data, std::size_t length)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < length; ++i) {
        text += digits[data[i] >> 4];
        text += digits[data[i] & 15];
    }
    return text;
}

std::string digestText(const std::uint8_t* data, std::size_t length)
{
    MessageDigest digest(DigestAlgorithm::SHA256);
    digest.update(data, length);
    std::uint8_t out[MessageDigest::kMaxSize];
    digest.final(out);
    return hexText(out, digest.size());
}

}  // namespace

std::string describeBytes(const std::uint8_t* data, std::size_t length)
{
    const std::size_t shown = std::min(length, kShown);
    const bool printable = std::all_of(data, data + shown, [](std::uint8_t c) {
        return (c >= 0x20 && c < 0x7F) || c == '\n' || c == '\r';
    });
    std::string text = std::to_string(length) + " bytes ";
    if (printable) {
        text += '"';
        for (std::size_t i = 0; i < shown; ++i)
            text += data[i] == '\n' ? std::string("\\n") : data[i] == '\r' ? std::string("\\r")
                                                                            : std::string(1, static_cast<char>(data[i]));
        text += '"';
    } else {
        text += hexText(data, shown);
    }
    if (shown < length)
        text += " ... (SHA-256 " + digestText(data, length) + ")";
    return text;
}

std::string describeRecorded(const RecordedBytes& bytes)
{
    if (bytes.digestOnly)
        return std::to_string(bytes.length) + " bytes with SHA-256 " + hexText(bytes.sha256.data(), bytes.sha256.size());
    return describeBytes(bytes.bytes.data(), bytes.bytes.size());
}

SerialReplayServer::SerialReplayServer(const SerialReplayScript& script, std::chrono::microseconds maxWait)
    : script_(script), maxWait_(maxWait)
{
}

bool SerialReplayServer::open(std::string& error)
{
    if (!pty_.open(error))
        return false;
    schedule(script_.opening);
    return true;
}

void SerialReplayServer::schedule(const std::vector<SerialReplayAnswer>& answers)
{
    const Clock::time_point now = Clock::now();
    if (answers.empty())
        return;
    // The first answer comes on the record's timeline; the others keep
    // their spacing to it, which the host's reads may tell apart (a pause
    // ends a read).
    Clock::time_point first = originSet_ ? std::max(now, origin_ + answers.front().at) : now;
    if (maxWait_.count() > 0)
        first = std::min(first, now + maxWait_);
    for (const SerialReplayAnswer& answer : answers) {
        std::chrono::microseconds spacing = answer.at - answers.front().at;
        if (maxWait_.count() > 0)
            spacing = std::min(spacing, std::chrono::duration_cast<std::chrono::microseconds>(maxWait_));
        Clock::time_point at = first + spacing;
        // Never before an answer queued earlier: the line keeps their order.
        if (!due_.empty())
            at = std::max(at, due_.back().at);
        due_.push_back({at, answer.bytes, 0, answer.hangup});
    }
}

bool SerialReplayServer::diverge(const std::string& hostSent)
{
    divergence_.exchange = next_ + 1;
    if (next_ < script_.exchanges.size()) {
        divergence_.line = script_.exchanges[next_].line;
        divergence_.recordHas = "write of " + describeRecorded(script_.exchanges[next_].sent);
    } else {
        divergence_.line = 0;
        divergence_.recordHas = script_.complete ? "nothing more: the record ends here"
                                                 : "nothing more: the record ends here, cut short (no \"end\")";
    }
    divergence_.hostSent = hostSent;
    return false;
}

bool SerialReplayServer::take(const std::uint8_t* data, std::size_t length)
{
    got_.insert(got_.end(), data, data + length);
    while (!got_.empty()) {
        if (next_ >= script_.exchanges.size())
            return diverge("write of " + describeBytes(got_.data(), got_.size()));
        const SerialReplayExchange& exchange = script_.exchanges[next_];
        const RecordedBytes& sent = exchange.sent;
        const std::size_t have = std::min(got_.size(), sent.length);
        if (!sent.digestOnly && !std::equal(got_.begin(), got_.begin() + static_cast<std::ptrdiff_t>(have),
                                            sent.bytes.begin()))
            return diverge("write of " + describeBytes(got_.data(), got_.size()));
        if (have < sent.length)
            return true;
        if (sent.digestOnly &&
            digestText(got_.data(), sent.length) != hexText(sent.sha256.data(), sent.sha256.size()))
            return diverge("write of " + describeBytes(got_.data(), sent.length));
        got_.erase(got_.begin(), got_.begin() + static_cast<std::ptrdiff_t>(sent.length));
        // A host ahead of the record (a run whose operator took longer at a
        // prompt) moves the record's time zero, so that no answer waits
        // longer after its write than it did in the record.
        const Clock::time_point onTime = Clock::now() - exchange.at;
        if (!originSet_ || onTime < origin_)
            origin_ = onTime;
        originSet_ = true;
        schedule(exchange.answers);
        ++next_;
    }
    return true;
}

std::string SerialReplayServer::pendingText() const
{
    if (next_ >= script_.exchanges.size())
        return {};
    std::string text = "write of " + describeRecorded(script_.exchanges[next_].sent);
    if (!got_.empty())
        text += " (the host sent " + describeBytes(got_.data(), got_.size()) + " of it)";
    return text;
}

bool SerialReplayServer::flushDue(std::string& error)
{
    const Clock::time_point now = Clock::now();
    while (!due_.empty() && due_.front().at <= now) {
        Due& front = due_.front();
        if (front.hangup) {
            // As the unit's USB port going away: the host's next call fails.
            pty_.close();
            due_.clear();
            return true;
        }
        const ssize_t n = ::write(pty_.master(), front.bytes.data() + front.sent, front.bytes.size() - front.sent);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR)
                return true;
            error = systemError("write");
            return false;
        }
        front.sent += static_cast<std::size_t>(n);
        if (front.sent < front.bytes.size())
            return true;
        due_.pop_front();
    }
    return true;
}

SerialReplayServer::Outcome SerialReplayServer::run(int stopFd, std::string& error)
{
    ByteBuffer scratch(64 * 1024);
    for (;;) {
        if (!flushDue(error))
            return Outcome::Failed;
        if (pty_.master() < 0) {
            // The line is gone; only the end of the command is waited for.
            pollfd stop{stopFd, POLLIN, 0};
            if (::poll(&stop, 1, -1) < 0 && errno != EINTR) {
                error = systemError("poll");
                return Outcome::Failed;
            }
            if (stop.revents != 0)
                return Outcome::Stopped;
            continue;
        }
        const ssize_t n = ::read(pty_.master(), scratch.data(), scratch.size());
        if (n > 0) {
            if (!take(scratch.data(), static_cast<std::size_t>(n)))
                return Outcome::Diverged;
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR && errno != EIO) {
            error = systemError("read");
            return Outcome::Failed;
        }
        const bool ready = !due_.empty() && due_.front().at <= Clock::now();
        pollfd fds[2] = {{pty_.master(), static_cast<short>(POLLIN | (ready ? POLLOUT : 0)), 0}, {stopFd, POLLIN, 0}};
        timespec timeout{};
        const timespec* wait = nullptr;
        if (!due_.empty() && !ready) {
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(due_.front().at - Clock::now()).count();
            const long long left = std::max<long long>(0, ns);
            timeout.tv_sec = static_cast<time_t>(left / 1000000000);
            timeout.tv_nsec = static_cast<long>(left % 1000000000);
            wait = &timeout;
        }
        const int polled = ::ppoll(fds, stopFd >= 0 ? 2 : 1, wait, nullptr);
        if (polled < 0 && errno != EINTR) {
            error = systemError("poll");
            return Outcome::Failed;
        }
        if (polled > 0 && stopFd >= 0 && fds[1].revents != 0) {
            // What the host wrote before it ended still counts.
            ssize_t last = 0;
            while (pty_.master() >= 0 && (last = ::read(pty_.master(), scratch.data(), scratch.size())) > 0)
                if (!take(scratch.data(), static_cast<std::size_t>(last)))
                    return Outcome::Diverged;
            return Outcome::Stopped;
        }
        // A host that closed the slave leaves the master hung up: wait a little
        // rather than spin (the slave kept open here prevents most of it).
        if (polled > 0 && (fds[0].revents & POLLHUP) != 0 && (fds[0].revents & POLLIN) == 0)
            ::usleep(1000);
    }
}

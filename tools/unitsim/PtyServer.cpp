#include "tools/unitsim/PtyServer.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <unistd.h>

namespace {

constexpr std::size_t kReadSize = 256 * 1024;

std::string systemError(const char* what)
{
    return std::string(what) + ": " + std::strerror(errno);
}

}  // namespace

bool PtyServer::open(std::string& error)
{
    if (!pty_.open(error))
        return false;
    scratch_.resize(kReadSize);
    random_ = faults_.seed != 0 ? faults_.seed : 1;
    return true;
}

void PtyServer::scramble(std::uint8_t* bytes, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i) {
        random_ ^= random_ << 13;
        random_ ^= random_ >> 17;
        random_ ^= random_ << 5;
        bytes[i] = static_cast<std::uint8_t>(random_);
    }
}

void PtyServer::deliver(const std::uint8_t* data, std::size_t length, SerialMonitor& monitor, bool faulty)
{
    Answer answer;
    monitor.receive(data, length, answer.bytes);
    if (answer.bytes.empty())
        return;
    answer.due = Clock::now() + faults_.replyLatency;
    if (!answered_) {
        answered_ = true;
        answer.due += faults_.firstAnswerDelay;
    }
    if (faulty) {
        if (faults_.mute)
            return;
        if (faults_.garbage)
            scramble(answer.bytes.data(), answer.bytes.size());
        answer.bytes.resize(answer.bytes.size() - std::min<std::size_t>(faults_.shortBy, answer.bytes.size()));
        if (faults_.overlongBy > 0) {
            const std::size_t end = answer.bytes.size();
            answer.bytes.resize(end + faults_.overlongBy);
            scramble(answer.bytes.data() + end, faults_.overlongBy);
        }
        answer.due += faults_.delay;
    }
    if (!answer.bytes.empty())
        queue(std::move(answer), faulty);
}

void PtyServer::queue(Answer answer, bool faulty)
{
    const std::size_t pieces = faulty ? std::min<std::size_t>(faults_.pieces, answer.bytes.size()) : 0;
    if (pieces < 2) {
        answers_.push_back(std::move(answer));
        return;
    }
    // Pieces as even as they come; each waits for the gap after the one before.
    const std::size_t total = answer.bytes.size();
    std::size_t at = 0;
    for (std::size_t i = 0; i < pieces; ++i) {
        const std::size_t end = total * (i + 1) / pieces;
        Answer piece;
        piece.bytes.assign(answer.bytes.begin() + static_cast<std::ptrdiff_t>(at),
                           answer.bytes.begin() + static_cast<std::ptrdiff_t>(end));
        piece.due = answer.due + faults_.pieceGap * static_cast<int>(i);
        answers_.push_back(std::move(piece));
        at = end;
    }
}

bool PtyServer::flushDue(std::string& error)
{
    const Clock::time_point now = Clock::now();
    while (!answers_.empty() && answers_.front().due <= now) {
        Answer& front = answers_.front();
        const ssize_t n = ::write(pty_.master(), front.bytes.data() + front.sent, front.bytes.size() - front.sent);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR)
                return true;
            error = systemError("write");
            return false;
        }
        front.sent += static_cast<std::size_t>(n);
        sent_ += static_cast<std::uint64_t>(n);
        if (front.sent < front.bytes.size())
            return true;
        answers_.pop_front();
    }
    return true;
}

const timespec* PtyServer::pollTimeout(timespec& storage) const
{
    if (answers_.empty())
        return nullptr;
    // Finer than milliseconds: a modelled round trip is a fraction of one.
    const auto wait = std::max<std::chrono::nanoseconds::rep>(
        0, std::chrono::duration_cast<std::chrono::nanoseconds>(answers_.front().due - Clock::now()).count());
    storage.tv_sec = static_cast<time_t>(wait / 1000000000);
    storage.tv_nsec = static_cast<long>(wait % 1000000000);
    return &storage;
}

bool PtyServer::take(std::size_t length, SerialMonitor& monitor)
{
    bool closing = false;
    if (faults_.closeAfter != 0 && received_ + length >= faults_.closeAfter) {
        length = static_cast<std::size_t>(faults_.closeAfter - received_);
        closing = true;
    }
    // Split at the point where the faults begin.
    std::size_t clean = 0;
    if (received_ < faults_.after)
        clean = static_cast<std::size_t>(std::min<std::uint64_t>(length, faults_.after - received_));
    if (clean > 0)
        deliver(scratch_.data(), clean, monitor, false);
    if (length > clean)
        deliver(scratch_.data() + clean, length - clean, monitor, faults_.affectsAnswers());
    received_ += length;
    if (closing)
        pty_.close();
    return !closing;
}

PtyServer::Outcome PtyServer::run(SerialMonitor& monitor, int stopFd, std::string& error)
{
    if (pty_.master() < 0) {
        error = "the pseudo-terminal is not open";
        return Outcome::Failed;
    }
    // Read first and wait only when nothing is there, so a stream of data
    // costs one call per piece; the stop descriptor is still looked at
    // every few pieces.
    constexpr int kPiecesBetweenStopChecks = 64;
    int pieces = 0;
    for (;;) {
        if (!flushDue(error))
            return Outcome::Failed;
        const ssize_t n = ::read(pty_.master(), scratch_.data(), scratch_.size());
        if (n > 0) {
            if (!take(static_cast<std::size_t>(n), monitor))
                return Outcome::ClosedByFault;
            if (++pieces < kPiecesBetweenStopChecks)
                continue;
            pieces = 0;
            pollfd stop{stopFd, POLLIN, 0};
            if (stopFd >= 0 && ::poll(&stop, 1, 0) > 0)
                return Outcome::Stopped;
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR && errno != EIO) {
            error = systemError("read");
            return Outcome::Failed;
        }
        pieces = 0;
        const bool due = !answers_.empty() && answers_.front().due <= Clock::now();
        pollfd fds[2] = {{pty_.master(), static_cast<short>(POLLIN | (due ? POLLOUT : 0)), 0}, {stopFd, POLLIN, 0}};
        timespec timeout{};
        const int ready = ::ppoll(fds, stopFd >= 0 ? 2 : 1, due ? nullptr : pollTimeout(timeout), nullptr);
        if (ready < 0 && errno != EINTR) {
            error = systemError("poll");
            return Outcome::Failed;
        }
        if (ready > 0 && stopFd >= 0 && fds[1].revents != 0)
            return Outcome::Stopped;
    }
}

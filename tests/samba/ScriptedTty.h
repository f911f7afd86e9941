// In-process SamBaTty that plays a script: expected writes, canned reads
// (each step delivered by separate reads, so short reads are part of the
// script), timeouts and channel errors. Anything off-script fails the test.
// The read steps in front of the next write have arrived: flushInput drops
// them, as a real channel drops what it holds, so a host that flushes at the
// wrong moment loses its answer (and one that never flushes trips over the
// stale bytes at its next write).
#pragma once

#include "samba/SamBaTty.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

class ScriptedTty : public SamBaTty {
public:
    struct Step {
        enum Kind { Write, Read, Timeout, Error } kind;
        std::string bytes;
        ErrorCode error = 0;
    };

    // Shared so that a test keeps looking at the script after a link took the channel.
    struct Script {
        std::deque<Step> steps;
        std::vector<std::string> writes;  // everything written, one entry per call
        std::vector<std::uint32_t> timeouts;  // every setTimeout value
        int flushes = 0;
        std::string dropped;  // bytes that flushInput threw away
        int reads = 0;
        bool opened = false;
        bool destroyed = false;
        ErrorCode openResult = 0;
        // Answers writes once the steps are used up (empty: off-script).
        std::function<std::string(const std::string& written)> responder;

        Script& write(std::string text) { return add({Step::Write, std::move(text)}); }
        Script& read(std::string text) { return add({Step::Read, std::move(text)}); }
        Script& timeout() { return add({Step::Timeout, {}}); }
        Script& error(ErrorCode code) { return add({Step::Error, {}, code}); }
        Script& add(Step step)
        {
            steps.push_back(std::move(step));
            return *this;
        }
        bool done() const { return steps.empty(); }
    };

    explicit ScriptedTty(std::shared_ptr<Script> script) : script_(std::move(script)) {}
    ~ScriptedTty() override { script_->destroyed = true; }

    ErrorCode open(const std::string&) override
    {
        script_->opened = true;
        return script_->openResult;
    }
    ErrorCode flushInput() override
    {
        ++script_->flushes;
        while (!script_->steps.empty() && script_->steps.front().kind == Step::Read) {
            script_->dropped += script_->steps.front().bytes;
            script_->steps.pop_front();
        }
        return 0;
    }
    ErrorCode setTimeout(std::uint32_t milliseconds) override
    {
        timeout_ = milliseconds;
        script_->timeouts.push_back(milliseconds);
        return 0;
    }
    ErrorCode clearTimeout() override
    {
        timeout_ = 0;
        return 0;
    }

    ErrorCode readSome(std::size_t& count, void* buffer, std::size_t maxCount) override
    {
        count = 0;
        if (maxCount == 0)
            return 0;
        ++script_->reads;
        if (ErrorCode failure = takeFailure(); failure != 0)
            return failure;
        Step& step = script_->steps.front();
        count = std::min(maxCount, step.bytes.size());
        std::memcpy(buffer, step.bytes.data(), count);
        consume(count);
        return 0;
    }

    ErrorCode readExact(void* buffer, std::size_t length) override
    {
        ++script_->reads;
        auto* out = static_cast<std::uint8_t*>(buffer);
        std::size_t got = 0;
        while (got < length) {
            if (ErrorCode failure = takeFailure(); failure != 0)
                return failure;
            Step& step = script_->steps.front();
            const std::size_t piece = std::min(length - got, step.bytes.size());
            std::memcpy(out + got, step.bytes.data(), piece);
            got += piece;
            consume(piece);
        }
        return 0;
    }

    ErrorCode writeSome(std::size_t& count, const void* buffer, std::size_t length) override
    {
        count = length;
        return writeAll(buffer, length);
    }

    ErrorCode writeAll(const void* buffer, std::size_t length) override
    {
        const std::string data(static_cast<const char*>(buffer), length);
        script_->writes.push_back(data);
        if (script_->steps.empty() && script_->responder) {
            script_->read(script_->responder(data));
            return 0;
        }
        if (script_->steps.empty() || script_->steps.front().kind != Step::Write) {
            if (!script_->steps.empty() && script_->steps.front().kind == Step::Error) {
                const ErrorCode code = script_->steps.front().error;
                script_->steps.pop_front();
                return code;
            }
            ADD_FAILURE() << "unexpected write: " << printable(data);
            return err::samba::kTimeout;
        }
        EXPECT_EQ(printable(script_->steps.front().bytes), printable(data));
        script_->steps.pop_front();
        return 0;
    }

    static std::string printable(const std::string& data)
    {
        std::string text;
        for (unsigned char c : data) {
            if (c >= 0x20 && c < 0x7F && c != '\\') {
                text += static_cast<char>(c);
            } else {
                char hex[8];
                std::snprintf(hex, sizeof(hex), "\\x%02x", c);
                text += hex;
            }
        }
        return text;
    }

private:
    // A timeout step lasts as long as the real channel would wait.
    ErrorCode takeFailure()
    {
        if (script_->steps.empty() || script_->steps.front().kind == Step::Write) {
            // Nothing more to read: the device stays silent.
            std::this_thread::sleep_for(std::chrono::milliseconds(timeout_));
            return err::samba::kTimeout;
        }
        const Step step = script_->steps.front();
        if (step.kind == Step::Timeout) {
            script_->steps.pop_front();
            std::this_thread::sleep_for(std::chrono::milliseconds(timeout_));
            return err::samba::kTimeout;
        }
        if (step.kind == Step::Error) {
            script_->steps.pop_front();
            return step.error;
        }
        return 0;
    }

    void consume(std::size_t count)
    {
        Step& step = script_->steps.front();
        step.bytes.erase(0, count);
        if (step.bytes.empty())
            script_->steps.pop_front();
    }

    std::shared_ptr<Script> script_;
    std::uint32_t timeout_ = 0;
};

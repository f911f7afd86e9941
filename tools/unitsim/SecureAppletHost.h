// What the secure monitor does with its commands: it places, checks and runs
// the applet itself and owns the applet's mailbox and buffer. Statuses are
// the monitor's (0 success, negative failures).
#pragma once

#include "tools/unitsim/MemoryBus.h"

#include <cstddef>
#include <cstdint>

class SecureAppletHost {
public:
    virtual ~SecureAppletHost() = default;

    virtual std::int32_t uploadApplet(const std::uint8_t* image, std::size_t size) = 0;
    // Runs the applet on its mailbox; returns when it is done.
    virtual std::int32_t executeApplet() = 0;
    virtual void readMailbox(std::uint32_t offset, std::uint8_t* data, std::size_t length) = 0;
    virtual void writeMailbox(std::uint32_t offset, const std::uint8_t* data, std::size_t length) = 0;
    virtual void readBuffer(std::uint32_t offset, std::uint8_t* data, std::size_t length) = 0;
    virtual void writeBuffer(std::uint32_t offset, const std::uint8_t* data, std::size_t length) = 0;

protected:
    SecureAppletHost() = default;
    SecureAppletHost(const SecureAppletHost&) = delete;
    SecureAppletHost& operator=(const SecureAppletHost&) = delete;
};

// The default host: the image goes to a fixed load address on a MemoryBus,
// execution is a jump there, the mailbox follows the load address. The
// buffer is where the last successful initialisation reply put it (result
// word 0), else the configured default.
class BusAppletHost : public SecureAppletHost {
public:
    static constexpr std::uint32_t kDefaultLoadAddress = 0x00220000;
    static constexpr std::uint32_t kDefaultBufferAddress = 0x00230000;

    BusAppletHost(MemoryBus& bus, std::uint32_t loadAddress = kDefaultLoadAddress,
                  std::uint32_t bufferAddress = kDefaultBufferAddress);

    std::int32_t uploadApplet(const std::uint8_t* image, std::size_t size) override;
    std::int32_t executeApplet() override;
    void readMailbox(std::uint32_t offset, std::uint8_t* data, std::size_t length) override;
    void writeMailbox(std::uint32_t offset, const std::uint8_t* data, std::size_t length) override;
    void readBuffer(std::uint32_t offset, std::uint8_t* data, std::size_t length) override;
    void writeBuffer(std::uint32_t offset, const std::uint8_t* data, std::size_t length) override;

    std::uint32_t bufferAddress() const { return bufferAddress_; }

private:
    MemoryBus& bus_;
    std::uint32_t loadAddress_;
    std::uint32_t bufferAddress_;
    bool loaded_ = false;
};

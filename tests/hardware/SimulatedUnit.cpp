#include "tests/hardware/SimulatedUnit.h"

#include "tests/support/FileContents.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

SimulatedUnit::SimulatedUnit(At91UnitConfig config, std::string secureVersion, const BusWrap& wrap)
{
    char pattern[] = "/tmp/miramend-hw-XXXXXX";
    if (const char* made = ::mkdtemp(pattern))
        directory_ = made;
    flashPath_ = directory_ + "/flash.bin";
    config.flashPath = flashPath_;
    unit_ = std::make_unique<At91Unit>(config);
    std::string error;
    unit_->start(error);

    SerialMonitor* monitor = nullptr;
    if (config.kind == At91ControllerKind::SamA5D2Secure) {
        host_ = std::make_unique<UnitAppletHost>(*unit_);
        SecureMonitor::Settings settings;
        settings.version = std::move(secureVersion);
        secureMonitor_ = std::make_unique<SecureMonitor>(*host_, settings);
        monitor = secureMonitor_.get();
    } else {
        if (wrap)
            wrapped_ = wrap(*unit_);
        MemoryBus& bus = wrapped_ ? *wrapped_ : static_cast<MemoryBus&>(*unit_);
        standardMonitor_ = std::make_unique<StandardMonitor>(bus, StandardMonitor::Settings{});
        monitor = standardMonitor_.get();
    }
    guarded_ = std::make_unique<LinkDropMonitor>(*monitor, *unit_);
    At91Unit* unit = unit_.get();
    auto tty = std::make_unique<MonitorTty>(*guarded_, [unit] { return unit->linkDropped(); });
    tty_ = tty.get();
    if (config.kind == At91ControllerKind::SamA5D2Secure)
        link_ = std::make_unique<SecureSamBaLink>(std::move(tty));
    else
        link_ = std::make_unique<StandardSamBaLink>(std::move(tty));
}

SimulatedUnit::~SimulatedUnit()
{
    link_.reset();
    standardMonitor_.reset();
    wrapped_.reset();
    unit_.reset();
    if (!directory_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }
}

bool SimulatedUnit::connect()
{
    if (!link_->isSecure()) {
        // Link detection leaves the monitor in terminal mode before connect.
        char reply[23] = {};
        if (StandardSamBaLink::transact(*tty_, "T#", -1, reply, sizeof(reply), true) != 0)
            return false;
    }
    return link_->connect() == 0;
}

ByteBuffer SimulatedUnit::flashFile() const
{
    unit_->flash().sync();
    return fileBytes(flashPath_);
}

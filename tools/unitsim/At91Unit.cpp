#include "tools/unitsim/At91Unit.h"

#include <algorithm>
#include <string_view>
#include <cstdio>

namespace {

constexpr std::uint32_t kCmdInitialize = 0x00;
constexpr std::uint32_t kCmdErasePages = 0x31;
constexpr std::uint32_t kCmdReadPages = 0x32;
constexpr std::uint32_t kCmdWritePages = 0x33;
constexpr std::uint32_t kCmdReadBootConfig = 0x34;
constexpr std::uint32_t kCmdWriteBootConfig = 0x35;

constexpr std::uint32_t kBootConfigFuses = 5;
constexpr std::int32_t kCmacAuthenticationError = -11;

// PMC status: main oscillator, PLL A locked, master clock ready.
constexpr std::uint32_t kPmcReadyBits = 0x0000000B;
// The PMC's registers share the status register's 256-byte block.
constexpr std::uint32_t kPmcRegisterMask = 0xFF;
// SAM9G20 reset controller command register and its processor-reset key.
constexpr std::uint32_t kResetControllerCommand = 0xFFFFFD00;
constexpr std::uint32_t kProcessorReset = 0xA5000001;

constexpr std::size_t kMarkerProbeLength = 96;

}  // namespace

std::optional<StepFault> parseStepFault(const std::string& text)
{
    static constexpr std::pair<const char*, UnitStep> kSteps[] = {
        {"erase:", UnitStep::Erase}, {"write:", UnitStep::Write}, {"upload:", UnitStep::Upload}};
    for (const auto& [prefix, step] : kSteps) {
        const std::string_view name(prefix);
        if (text.compare(0, name.size(), name) != 0)
            continue;
        const std::string number = text.substr(name.size());
        if (number.empty() || number.size() > 9 || number.find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
        const auto nth = static_cast<std::uint32_t>(std::stoul(number));
        if (nth == 0)
            return std::nullopt;
        return StepFault{step, nth};
    }
    return std::nullopt;
}

At91Unit::At91Unit(At91UnitConfig config)
    : config_(std::move(config)), info_(controllerInfo(config_.kind)), dram_(DramController::forController(config_.kind))
{
    bootConfig_[0] = config_.bscr;
    for (std::size_t i = 0; i < 4; ++i)
        bootConfig_[1 + i] = config_.backupWords[i];
    bootConfig_[kBootConfigFuses] = config_.fuses;
    if (config_.pllA != 0)
        ram_.writeWord(0xFFFFFC28, config_.pllA);
    for (const auto& [address, value] : config_.presetWords)
        ram_.writeWord(address, value);
}

bool At91Unit::start(std::string& error)
{
    if (config_.flashPath.empty())
        return true;
    if (!flash_.open(config_.flashPath, config_.flashSize, config_.keepFlashContents)) {
        error = "cannot open flash file " + config_.flashPath;
        return false;
    }
    flash_.setTiming(config_.flashTiming);
    flash_.setSectorSize(config_.flashSectorSize);
    return true;
}

void At91Unit::setLinkDropHandler(std::function<void()> handler)
{
    std::lock_guard lock(mutex_);
    linkDropHandler_ = std::move(handler);
}

bool At91Unit::linkDropped() const
{
    std::lock_guard lock(mutex_);
    return linkDropped_;
}

void At91Unit::setFaultyApplet(bool faulty)
{
    std::lock_guard lock(mutex_);
    config_.faultyApplet = faulty;
}

void At91Unit::refuseInitialize(std::optional<SimAppletRole> role)
{
    std::lock_guard lock(mutex_);
    refusedInitialize_ = role;
}

void At91Unit::setFlashGeometry(std::uint32_t pageSize, std::uint32_t eraseMask, std::uint32_t bufferSize)
{
    std::lock_guard lock(mutex_);
    config_.pageSize = pageSize;
    config_.eraseMask = eraseMask;
    config_.bufferSize = bufferSize;
}

std::vector<At91Unit::WordAccess> At91Unit::wordAccesses() const
{
    std::lock_guard lock(mutex_);
    return wordAccesses_;
}

std::vector<At91Unit::AppletCall> At91Unit::appletCalls() const
{
    std::lock_guard lock(mutex_);
    return appletCalls_;
}

void At91Unit::clearLogs()
{
    std::lock_guard lock(mutex_);
    wordAccesses_.clear();
    appletCalls_.clear();
}

std::uint32_t At91Unit::fuses() const
{
    return bootConfig(kBootConfigFuses);
}

std::uint32_t At91Unit::bootConfig(std::uint32_t index) const
{
    std::lock_guard lock(mutex_);
    return index < bootConfig_.size() ? bootConfig_[index] : 0;
}

void At91Unit::dropLink()
{
    // Called with the mutex held.
    if (linkDropped_)
        return;
    linkDropped_ = true;
    if (linkDropHandler_)
        linkDropHandler_();
}

std::uint32_t At91Unit::pinLevels(std::size_t group) const
{
    if (config_.pinLevels)
        return (*config_.pinLevels)[group];
    // Every line that carries a set id bit reads high; the others low.
    std::uint32_t levels = 0;
    const PinGroup& pins = info_.pinGroups[group];
    for (std::size_t i = 0; i < pins.lineCount; ++i)
        if ((config_.hardwareId >> pins.lines[i].second) & 1u)
            levels |= 1u << pins.lines[i].first;
    return levels;
}

bool At91Unit::registerRead(std::uint32_t address, std::uint32_t& value)
{
    if (info_.chipIdRegister != 0 && address == info_.chipIdRegister) {
        value = info_.chipId | (config_.chipVersion & 0x1F);
        return true;
    }
    for (std::size_t group = 0; group < info_.pinGroupCount; ++group) {
        if (address == info_.pinGroups[group].levelRegister) {
            value = pinLevels(group);
            return true;
        }
    }
    if (info_.pmcStatusRegister != 0 && address == info_.pmcStatusRegister) {
        const bool settling = pmcSettling_ > 0;
        if (settling)
            --pmcSettling_;
        value = config_.pmcNeverReady || settling ? 0 : kPmcReadyBits;
        return true;
    }
    return false;
}

bool At91Unit::externalRamUp() const
{
    std::lock_guard lock(mutex_);
    return dram_ != nullptr && dram_->memoryUp();
}

std::string At91Unit::externalRamState() const
{
    std::lock_guard lock(mutex_);
    return dram_ != nullptr ? dram_->state() : "no external RAM controller modelled";
}

bool At91Unit::dropsExternalWrite(std::uint32_t address, std::size_t length)
{
    if (dram_ == nullptr || length == 0 || !DramController::inWindow(address))
        return false;
    // Every access of a block is a command to the memory, or a write to it.
    bool stored = dram_->writeAccess(address);
    for (std::size_t i = 4; i < length; i += 4)
        stored = dram_->writeAccess(address + static_cast<std::uint32_t>(i)) && stored;
    return !stored;
}

bool At91Unit::readsExternalGarbage(std::uint32_t address, std::uint8_t* data, std::size_t length) const
{
    if (dram_ == nullptr || dram_->memoryUp() || !DramController::inWindow(address))
        return false;
    for (std::size_t i = 0; i < length; ++i)
        data[i] = DramController::garbage(address + static_cast<std::uint32_t>(i));
    return true;
}

void At91Unit::readBlock(std::uint32_t address, std::uint8_t* data, std::size_t length)
{
    std::lock_guard lock(mutex_);
    if (!readsExternalGarbage(address, data, length))
        ram_.readBlock(address, data, length);
}

void At91Unit::noteWrite(std::uint32_t address, std::size_t length)
{
    const std::uint32_t end = address + static_cast<std::uint32_t>(length);
    // A write at the start of a known region begins a fresh upload there.
    if (auto it = writtenRegions_.find(address); it != writtenRegions_.end()) {
        it->second = end;
        return;
    }
    for (auto& [start, regionEnd] : writtenRegions_) {
        if (address == regionEnd) {
            regionEnd = end;
            return;
        }
        if (address > start && address < regionEnd) {
            regionEnd = std::max(regionEnd, end);
            return;
        }
    }
    writtenRegions_[address] = end;
}

std::uint32_t At91Unit::countStep(UnitStep step)
{
    return ++stepCounts_[static_cast<std::size_t>(step)];
}

bool At91Unit::dropsAt(UnitStep step, std::uint32_t count) const
{
    return config_.dropLink.nth != 0 && config_.dropLink.step == step && config_.dropLink.nth == count;
}

bool At91Unit::isAppletLoadAddress(std::uint32_t address) const
{
    for (const SimAppletImage& image : simAppletImages())
        if (image.kind == config_.kind && image.loadAddress == address)
            return true;
    return false;
}

void At91Unit::writeBlock(std::uint32_t address, const std::uint8_t* data, std::size_t length)
{
    std::lock_guard lock(mutex_);
    if (linkDropped_)
        return;
    if (isAppletLoadAddress(address) && dropsAt(UnitStep::Upload, countStep(UnitStep::Upload))) {
        length /= 2;
        ram_.writeBlock(address, data, length);
        dropLink();
        return;
    }
    if (dropsExternalWrite(address, length))
        return;
    noteWrite(address, length);
    ram_.writeBlock(address, data, length);
}

std::uint32_t At91Unit::readWord(std::uint32_t address)
{
    std::lock_guard lock(mutex_);
    std::uint32_t value = 0;
    std::uint8_t bytes[4];
    const bool isRegister = registerRead(address, value);
    if (!isRegister && readsExternalGarbage(address, bytes, sizeof(bytes)))
        value = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
    else if (!isRegister)
        value = ram_.readWord(address);
    wordAccesses_.push_back({false, address, value});
    return value;
}

void At91Unit::writeWord(std::uint32_t address, std::uint32_t value)
{
    std::lock_guard lock(mutex_);
    wordAccesses_.push_back({true, address, value});
    if (info_.pmcStatusRegister != 0 && (address & ~kPmcRegisterMask) == (info_.pmcStatusRegister & ~kPmcRegisterMask))
        pmcSettling_ = config_.pmcSettleReads;
    if (config_.kind == At91ControllerKind::Sam9G20 && address == kResetControllerCommand &&
        value == kProcessorReset) {
        dropLink();
        return;
    }
    if (dram_ != nullptr && dram_->ownsRegister(address))
        dram_->registerWritten(address, value);
    if (dropsExternalWrite(address, 4))
        return;
    ram_.writeWord(address, value);
}

std::int32_t At91Unit::authenticateSecureImage(const std::uint8_t* image, std::size_t size) const
{
    const std::string marker = standInMarkerId(image, size);
    const SimAppletImage* recognised =
        recogniseApplet(config_.kind, std::nullopt, static_cast<std::uint32_t>(size), marker);
    if (recognised == nullptr || recognised->rom != config_.secureRom)
        return kCmacAuthenticationError;
    return 0;
}

void At91Unit::go(std::uint32_t address)
{
    std::lock_guard lock(mutex_);
    if (linkDropped_)
        return;
    std::uint32_t size = 0;
    if (auto it = writtenRegions_.find(address); it != writtenRegions_.end())
        size = it->second - it->first;
    std::uint8_t head[kMarkerProbeLength];
    ram_.readBlock(address, head, sizeof(head));
    const std::string marker = standInMarkerId(head, sizeof(head));
    const SimAppletImage* image = recogniseApplet(config_.kind, address, size, marker);
    if (image == nullptr) {
        // Unknown code crashes the controller; its monitor goes with it.
        std::fprintf(stderr, "unitsim: jump to unknown code at 0x%08x (%u bytes)\n", address, size);
        dropLink();
        return;
    }
    runApplet(*image, address);
}

void At91Unit::runApplet(const SimAppletImage& image, std::uint32_t loadAddress)
{
    const std::uint32_t mailbox = loadAddress + 4;
    const std::uint32_t command = ram_.readWord(mailbox);
    std::array<std::uint32_t, 30> arguments{};
    for (std::size_t i = 0; i < arguments.size(); ++i)
        arguments[i] = ram_.readWord(mailbox + 8 + 4 * static_cast<std::uint32_t>(i));

    if (image.role == SimAppletRole::Reset && command == kCmdInitialize) {
        appletCalls_.push_back({image.markerId, image.role, command, arguments, kStatusOk});
        dropLink();
        return;
    }
    std::array<std::uint32_t, 30> results{};
    const std::uint32_t status = runCommand(image, command, arguments, results);
    appletCalls_.push_back({image.markerId, image.role, command, arguments, status});
    for (std::size_t i = 0; i < results.size(); ++i)
        ram_.writeWord(mailbox + 8 + 4 * static_cast<std::uint32_t>(i), results[i]);
    ram_.writeWord(mailbox + 4, status);
    ram_.writeWord(mailbox, ~command);
}

std::uint32_t At91Unit::runCommand(const SimAppletImage& image, std::uint32_t command,
                                   const std::array<std::uint32_t, 30>& arguments,
                                   std::array<std::uint32_t, 30>& results)
{
    if (command == kCmdInitialize && refusedInitialize_ == image.role)
        return kStatusFailed;
    switch (image.role) {
    case SimAppletRole::Flash:
        return flashCommand(command, arguments, results);
    case SimAppletRole::BootConfig:
        return bootConfigCommand(command, arguments, results);
    case SimAppletRole::InternalRc:
        if (command != kCmdInitialize)
            return kStatusFailed;
        internalRcActive_ = true;
        return kStatusOk;
    case SimAppletRole::Lowlevel:
        if (command != kCmdInitialize)
            return kStatusFailed;
        internalRcActive_ = false;
        return kStatusOk;
    case SimAppletRole::Reset:
        return kStatusFailed;
    }
    return kStatusFailed;
}

std::uint32_t At91Unit::flashCommand(std::uint32_t command, const std::array<std::uint32_t, 30>& arguments,
                                     std::array<std::uint32_t, 30>& results)
{
    const std::uint32_t pageSize = config_.pageSize;
    if (command == kCmdInitialize) {
        if (!flash_.isOpen() || pageSize == 0)
            return kStatusFailed;
        results[0] = info_.bufferAddress;
        results[1] = config_.bufferSize;
        results[2] = pageSize;
        results[3] = flash_.size() / pageSize;
        results[4] = config_.eraseMask;
        return kStatusOk;
    }
    if (!flash_.isOpen())
        return kStatusFailed;
    const std::uint64_t offset = std::uint64_t(arguments[0]) * pageSize;
    const std::uint64_t length = std::uint64_t(arguments[1]) * pageSize;
    if (offset + length > flash_.size())
        return kStatusBadArgument;
    // Half of the pages of a command the link drops in.
    const auto half = [&] { return static_cast<std::uint32_t>(length / pageSize / 2 * pageSize); };
    std::uint32_t count = 0;
    switch (command) {
    case kCmdErasePages:
        if (config_.faultyApplet)
            return kStatusFailed;
        count = countStep(UnitStep::Erase);
        if (count == config_.failEraseAt)
            return kStatusFailed;
        if (dropsAt(UnitStep::Erase, count)) {
            flash_.erase(static_cast<std::uint32_t>(offset), half());
            dropLink();
            return kStatusFailed;
        }
        return flash_.erase(static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(length))
                   ? kStatusOk
                   : kStatusFailed;
    case kCmdReadPages: {
        if (length > config_.bufferSize)
            return kStatusBadArgument;
        if (countStep(UnitStep::Read) == config_.failReadAt)
            return kStatusFailed;
        std::vector<std::uint8_t> data(static_cast<std::size_t>(length));
        if (!flash_.read(static_cast<std::uint32_t>(offset), data.data(), static_cast<std::uint32_t>(length)))
            return kStatusFailed;
        ram_.writeBlock(info_.bufferAddress, data.data(), data.size());
        return kStatusOk;
    }
    case kCmdWritePages: {
        if (config_.faultyApplet)
            return kStatusFailed;
        count = countStep(UnitStep::Write);
        if (count == config_.failWriteAt)
            return kStatusFailed;
        if (length > config_.bufferSize)
            return kStatusBadArgument;
        std::vector<std::uint8_t> data(static_cast<std::size_t>(length));
        ram_.readBlock(info_.bufferAddress, data.data(), data.size());
        if (config_.corruptByte && *config_.corruptByte >= offset && *config_.corruptByte - offset < length)
            data[static_cast<std::size_t>(*config_.corruptByte - offset)] ^= 0x01;
        if (dropsAt(UnitStep::Write, count)) {
            flash_.program(static_cast<std::uint32_t>(offset), data.data(), half());
            dropLink();
            return kStatusFailed;
        }
        return flash_.program(static_cast<std::uint32_t>(offset), data.data(), static_cast<std::uint32_t>(length))
                   ? kStatusOk
                   : kStatusFailed;
    }
    default:
        return kStatusFailed;
    }
}

std::uint32_t At91Unit::bootConfigCommand(std::uint32_t command, const std::array<std::uint32_t, 30>& arguments,
                                          std::array<std::uint32_t, 30>& results)
{
    const std::uint32_t index = arguments[0];
    switch (command) {
    case kCmdInitialize:
        return kStatusOk;
    case kCmdReadBootConfig:
        if (index >= bootConfig_.size())
            return kStatusBadArgument;
        results[0] = bootConfig_[index];
        return kStatusOk;
    case kCmdWriteBootConfig:
        if (index >= bootConfig_.size())
            return kStatusBadArgument;
        if (index == kBootConfigFuses) {
            // Fuses burn only on the internal RC oscillator, and only from 0 to 1.
            if (!internalRcActive_)
                return kStatusFailed;
            bootConfig_[index] |= arguments[1];
        } else {
            bootConfig_[index] = arguments[1];
        }
        return kStatusOk;
    default:
        return kStatusFailed;
    }
}

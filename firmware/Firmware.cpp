#include "firmware/Firmware.h"

#include "base/StringHelpers.h"
#include "base/diag_api.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace {

// Digests are fed in slices small enough to stay in the cache between the
// file digest and the partition digest, so the data is fetched from memory once.
constexpr std::size_t kDigestSlice = 32 * 1024;

}  // namespace

Firmware::Firmware(std::ostream& output)
    : output_(output), partitionDigest_(DigestAlgorithm::MD5), fileDigest_(DigestAlgorithm::MD5)
{
}

ErrorCode Firmware::corrupted(const char* message)
{
    DIAG_AT(kDiagFirmware, kLogError, "%s", message);
    return err::firmware::kCorrupted;
}

ErrorCode Firmware::process(ReadPass pass, FirmwareFlags flags, const std::uint8_t* bytes, std::size_t count,
                            const PartitionConsumer& consumer)
{
    if (ended_)
        return result_;
    if (state_ == State::ReadHeader && headerGathered_ == 0) {
        pass_ = pass;
        if (signing() && !signature_)
            signature_ = std::make_unique<FirmwareSignature>(trustRoot_);
    }
    flags_ = flags;

    ErrorCode result = err::kSuccess;
    Input input{bytes, count};
    if (count > 0 && bytes == nullptr) {
        result = err::kInvalidArgument;
    } else if (pass_ == ReadPass::Full) {
        header_ = reinterpret_cast<const FirmwareHeader*>(headerBuffer_);
        partitionHeader_ = reinterpret_cast<const PartitionHeader*>(partitionHeaderBuffer_);
        bytesFed_ += count;
        if (count == 0) {
            // End of input is only acceptable between partitions.
            if (state_ == State::ReadPartHeader && partitionLength_ == 0 && partitionHeaderGathered_ == 0) {
                state_ = State::Done;
                result = run(input, consumer);
            } else {
                result = corrupted("Firmware file corrupted");
            }
        } else if (bytesFed_ > std::numeric_limits<std::uint32_t>::max()) {
            // Offsets in the file are 32-bit.
            result = corrupted("Firmware file corrupted");
        } else {
            result = run(input, consumer);
            if (result == err::kSuccess && waiting_) {
                waiting_ = false;
                return err::kSuccess;
            }
        }
    } else if (count > std::numeric_limits<std::uint32_t>::max()) {
        result = corrupted("Firmware file corrupted");
    } else {
        result = run(input, consumer);
    }

    if (result != err::kSuccess)
        DIAG_AT(kDiagFirmware, kLogDebug, "FAIL");
    ended_ = true;
    result_ = result;
    return result;
}

ErrorCode Firmware::run(Input& input, const PartitionConsumer& consumer)
{
    for (;;) {
        ErrorCode step = err::kSuccess;
        switch (state_) {
        case State::ReadHeader:
            step = readHeader(input, consumer);
            break;
        case State::ReadPartHeader:
            step = readPartitionHeader(input, consumer);
            break;
        case State::HandleData:
            step = handleData(input, consumer);
            break;
        case State::Done:
            return finish(consumer);
        }
        if (step != err::kSuccess || waiting_)
            return step;
    }
}

ErrorCode Firmware::readHeader(Input& input, const PartitionConsumer& consumer)
{
    DIAG_AT(kDiagFirmware, kLogDebug, "READ_HEADER");
    fileOffset_ = 0;
    if (inPlace()) {
        if (input.left < FirmwareHeader::kSize)
            return corrupted("Firmware file corrupted");
        header_ = reinterpret_cast<const FirmwareHeader*>(input.bytes);
        input.advance(FirmwareHeader::kSize);
    } else {
        const std::size_t n = std::min<std::size_t>(FirmwareHeader::kSize - headerGathered_, input.left);
        std::memcpy(headerBuffer_ + headerGathered_, input.bytes, n);
        headerGathered_ += static_cast<std::uint32_t>(n);
        input.advance(n);
        if (headerGathered_ < FirmwareHeader::kSize)
            return needMore();
    }

    const std::uint8_t* digested = header_->bytes() + FirmwareHeader::kDigestedFrom;
    const std::size_t digestedCount = FirmwareHeader::kSize - FirmwareHeader::kDigestedFrom;
    if (checking()) {
        if (const ErrorCode result = validateHeader(flags_))
            return result;
        fileDigest_.update(digested, digestedCount);
    }
    if (signing())
        signature_->addSigned(digested, digestedCount);
    if (pass_ == ReadPass::Full && consumer) {
        if (const ErrorCode result = consumer(header_->bytes(), FirmwareHeader::kSize, flags_, nullptr))
            return result;
    }

    fileOffset_ += FirmwareHeader::kSize;
    state_ = (inPlace() && input.left == 0) ? State::Done : State::ReadPartHeader;
    return err::kSuccess;
}

ErrorCode Firmware::readPartitionHeader(Input& input, const PartitionConsumer& consumer)
{
    DIAG_AT(kDiagFirmware, kLogDebug, "READ_PART_HEADER");
    if (checking() && partitionHeaderGathered_ == 0 && input.left > 0)
        partitionDigest_.reset();
    if (inPlace()) {
        if (input.left < PartitionHeader::kSize)
            return corrupted("Firmware file corrupted");
        partitionHeader_ = reinterpret_cast<const PartitionHeader*>(input.bytes);
        input.advance(PartitionHeader::kSize);
    } else {
        const std::size_t n = std::min<std::size_t>(PartitionHeader::kSize - partitionHeaderGathered_, input.left);
        if (n > 0)
            std::memcpy(partitionHeaderBuffer_ + partitionHeaderGathered_, input.bytes, n);
        partitionHeaderGathered_ += static_cast<std::uint32_t>(n);
        input.advance(n);
        if (partitionHeaderGathered_ < PartitionHeader::kSize)
            return needMore();
    }

    const PartitionHeader& header = *partitionHeader_;
    partitionLength_ = header.endOffset() - fileOffset_ - static_cast<std::uint32_t>(PartitionHeader::kSize);
    if (checking()) {
        if (const ErrorCode result = validatePartitionHeader())
            return result;
        fileDigest_.update(header.bytes(), PartitionHeader::kSize);
        if (flags_ & FirmwareFlag::Verbose) {
            output_ << format("Part: type=%-2u subtype=%-2u len=%-8zu md5=%s\n", header.type(), header.subtype(),
                              static_cast<std::size_t>(partitionLength_), toHex(header.md5, sizeof header.md5).c_str());
        }
    }
    if (signing() && header.type() != kSignaturePartitionType)
        signature_->addSigned(header.bytes(), PartitionHeader::kSize);
    if (pass_ == ReadPass::Full && consumer) {
        if (const ErrorCode result = consumer(header.bytes(), PartitionHeader::kSize, flags_, &header))
            return result;
    }

    fileOffset_ += PartitionHeader::kSize;
    state_ = State::HandleData;
    return err::kSuccess;
}

void Firmware::digestPiece(const std::uint8_t* bytes, std::size_t count)
{
    while (count > 0) {
        const std::size_t n = std::min(count, kDigestSlice);
        fileDigest_.update(bytes, n);
        partitionDigest_.update(bytes, n);
        bytes += n;
        count -= n;
    }
}

ErrorCode Firmware::handleData(Input& input, const PartitionConsumer& consumer)
{
    DIAG_AT(kDiagFirmware, kLogDebug, "HANDLE_DATA");
    const PartitionHeader& header = *partitionHeader_;
    const std::uint32_t end = header.endOffset();
    // An end before the end of its own header can never be reached.
    if (end < fileOffset_)
        return corrupted("Firmware file corrupted");
    const std::uint32_t remaining = end - fileOffset_;
    if (inPlace() && input.left < remaining)
        return corrupted("Firmware file corrupted");
    const std::size_t piece = std::min<std::size_t>(remaining, input.left);
    if (piece == 0 && remaining != 0)
        return needMore();
    const bool last = piece == remaining;

    if (checking()) {
        digestPiece(input.bytes, piece);
        if (last) {
            std::uint8_t digest[16];
            partitionDigest_.final(digest);
            if (std::memcmp(digest, header.md5, sizeof digest) != 0)
                return corrupted("Firmware partition checksum mismatch");
        }
    }
    if (signing()) {
        if (header.type() == kSignaturePartitionType) {
            if (const ErrorCode result = signature_->gather(header, partitionLength_, input.bytes, piece))
                return result;
        } else {
            signature_->addSigned(input.bytes, piece);
        }
    }
    // A streamed partition without data has no piece to hand out.
    if (consuming() && consumer && (inPlace() || piece > 0)) {
        if (const ErrorCode result = consumer(input.bytes, piece, flags_, &header))
            return result;
    }

    fileOffset_ += static_cast<std::uint32_t>(piece);
    input.advance(piece);
    if (!last)
        return needMore();
    partitionHeaderGathered_ = 0;
    partitionLength_ = 0;
    state_ = (inPlace() && input.left == 0) ? State::Done : State::ReadPartHeader;
    return err::kSuccess;
}

ErrorCode Firmware::finish(const PartitionConsumer& consumer)
{
    DIAG_AT(kDiagFirmware, kLogDebug, "DONE");
    if (checking()) {
        std::uint8_t digest[16];
        fileDigest_.final(digest);
        if (std::memcmp(digest, header_->md5, sizeof digest) != 0)
            return corrupted("Firmware checksum mismatch");
        if (pass_ == ReadPass::Full && consumer) {
            if (const ErrorCode result = consumer(nullptr, 0, flags_, nullptr))
                return result;
        }
    }
    if (!signing())
        return err::kSuccess;
    return signature_->check(flags_, output_);
}

ErrorCode Firmware::validatePartitionHeader()
{
    DIAG_AT(kDiagFirmware, kLogDebug, "Validating partition header");
    const PartitionHeader& header = *partitionHeader_;
    if (std::memcmp(header.magic, kPartitionMagic, sizeof header.magic) != 0) {
        DIAG_AT(kDiagFirmware, kLogError, "Firmware partition magic not found.");
        return err::firmware::kCorrupted;
    }
    if (header.headerVersion != kPartitionHeaderVersion) {
        DIAG_AT(kDiagFirmware, kLogError, "Firmware partition header version not supported.");
        return err::firmware::kFormatNotSupported;
    }
    return err::kSuccess;
}

// The firmware file reader: a state machine that walks the header and the
// partitions, checks structure and MD5 digests, hands bytes to a consumer
// and, in the passes that want it, feeds the signature check. One object
// serves one pass over one file.
#pragma once

#include "base/ErrorCode.h"
#include "crypto/MessageDigest.h"
#include "firmware/FirmwareFormat.h"
#include "firmware/FirmwareSignature.h"
#include "firmware/FirmwareTypes.h"

#include <cstddef>
#include <cstdint>
#include <iostream>
#include <memory>
#include <string>

class Firmware {
public:
    explicit Firmware(std::ostream& output = std::cout);

    // Validate, Signature and Content: one call with the whole file; the
    // bytes are read in place. Full: one call per chunk, then one with count 0
    // for the end of input; 0 means the chunk was used and more is wanted.
    // After a failure every further call returns the same code.
    ErrorCode process(ReadPass pass, FirmwareFlags flags, const std::uint8_t* bytes, std::size_t count,
                      const PartitionConsumer& consumer);

    // Folder under which the signature check finds its trust files; by
    // default the installation root fixed at build time. Set before the pass.
    void setTrustRoot(std::string root) { trustRoot_ = std::move(root); }

    // Magic, format and compatibility of the current header.
    ErrorCode validateHeader(FirmwareFlags flags);

private:
    enum class State { ReadHeader, ReadPartHeader, HandleData, Done };

    struct Input {
        const std::uint8_t* bytes;
        std::size_t left;
        void advance(std::size_t n)
        {
            bytes += n;
            left -= n;
        }
    };

    ErrorCode run(Input& input, const PartitionConsumer& consumer);
    // Each returns 0 to go on (or, after needMore(), to wait for the next
    // chunk), or a failure.
    ErrorCode readHeader(Input& input, const PartitionConsumer& consumer);
    ErrorCode readPartitionHeader(Input& input, const PartitionConsumer& consumer);
    ErrorCode handleData(Input& input, const PartitionConsumer& consumer);
    ErrorCode finish(const PartitionConsumer& consumer);
    ErrorCode validatePartitionHeader();
    ErrorCode corrupted(const char* message);
    ErrorCode needMore()
    {
        waiting_ = true;
        return err::kSuccess;
    }
    void digestPiece(const std::uint8_t* bytes, std::size_t count);

    bool inPlace() const { return pass_ != ReadPass::Full; }
    bool checking() const { return pass_ == ReadPass::Validate || pass_ == ReadPass::Full; }
    bool signing() const { return pass_ == ReadPass::Signature || pass_ == ReadPass::Full; }
    bool consuming() const { return pass_ != ReadPass::Signature; }

    std::ostream& output_;
    ReadPass pass_ = ReadPass::Validate;
    FirmwareFlags flags_ = 0;
    State state_ = State::ReadHeader;
    bool ended_ = false;
    bool waiting_ = false;
    ErrorCode result_ = err::kSuccess;

    std::uint8_t headerBuffer_[FirmwareHeader::kSize] = {};
    std::uint32_t headerGathered_ = 0;
    const FirmwareHeader* header_ = nullptr;
    std::uint8_t partitionHeaderBuffer_[PartitionHeader::kSize] = {};
    std::uint32_t partitionHeaderGathered_ = 0;
    const PartitionHeader* partitionHeader_ = nullptr;

    MessageDigest partitionDigest_;
    std::uint32_t partitionLength_ = 0;
    std::uint32_t fileOffset_ = 0;
    std::uint64_t bytesFed_ = 0;
    MessageDigest fileDigest_;
    std::string trustRoot_;
    std::unique_ptr<FirmwareSignature> signature_;
};

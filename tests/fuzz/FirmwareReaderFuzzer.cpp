// The firmware reader on arbitrary input: every pass, the streamed pass in
// random chunks, and agreement between them.
//
// Input: byte 0 = flags, byte 1 = chunking seed, byte 2 bit 0 = repair the
// digests first (so that the fuzzer reaches past the MD5 checks), then the file.
#include "FuzzQuiet.h"

#include "firmware/Firmware.h"
#include "firmware/FirmwareImage.h"
#include "firmware/FirmwareStream.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <vector>

namespace {

std::uint32_t be32(const std::uint8_t* p) { return (p[0] << 24u) | (p[1] << 16u) | (p[2] << 8u) | p[3]; }

void md5(const std::uint8_t* data, std::size_t size, std::uint8_t* out)
{
    EVP_Digest(data, size, out, nullptr, EVP_md5(), nullptr);
}

// Recomputes every partition digest that the layout allows, then the file digest.
void repairDigests(std::vector<std::uint8_t>& file)
{
    if (file.size() < 256)
        return;
    std::size_t at = 256;
    while (file.size() - at >= 64) {
        const std::uint32_t end = be32(&file[at + 20]);
        if (end < at + 64 || end > file.size())
            break;
        md5(&file[at + 64], end - at - 64, &file[at + 29]);
        at = end;
    }
    md5(file.data() + 16, file.size() - 16, file.data());
}

struct Collected {
    std::vector<std::uint8_t> data;
    std::size_t headers = 0;
    bool sawEnd = false;
};

PartitionConsumer collector(Collected& into)
{
    return [&into](const std::uint8_t* bytes, std::size_t count, FirmwareFlags, const PartitionHeader* header) {
        if (header == nullptr) {
            if (count == 0)
                into.sawEnd = true;
            return err::kSuccess;
        }
        if (bytes == header->bytes()) {
            ++into.headers;
            return err::kSuccess;
        }
        if (count > 0)
            into.data.insert(into.data.end(), bytes, bytes + count);
        return err::kSuccess;
    };
}

void require(bool condition)
{
    if (!condition)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzzQuietDiagnostics();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 3)
        return 0;
    const FirmwareFlags flags = data[0] & 0x1D;
    std::uint32_t seed = data[1] | 1u;
    std::vector<std::uint8_t> file(data + 3, data + size);
    if (data[2] & 1)
        repairDigests(file);

    std::ostream nowhere(nullptr);

    Collected validated;
    ErrorCode validateResult = 0;
    {
        Firmware reader(nowhere);
        validateResult = reader.process(ReadPass::Validate, flags, file.data(), file.size(), collector(validated));
    }
    {
        Firmware reader(nowhere);
        reader.process(ReadPass::Signature, flags, file.data(), file.size(), {});
    }
    Collected content;
    ErrorCode contentResult = 0;
    {
        Firmware reader(nowhere);
        contentResult = reader.process(ReadPass::Content, flags, file.data(), file.size(), collector(content));
    }
    // A valid file has a valid layout, and both passes hand out the same bytes.
    if (validateResult == 0) {
        require(contentResult == 0);
        require(content.data == validated.data);
    }

    Collected streamed;
    ErrorCode fullResult = 0;
    {
        FirmwareStream stream(flags | FirmwareFlag::AcceptUnsigned, nowhere);
        std::size_t at = 0;
        while (at < file.size() && fullResult == 0) {
            seed = seed * 1103515245u + 12345u;
            const std::size_t chunk = std::min<std::size_t>(file.size() - at, 1 + (seed >> 16) % 300);
            fullResult = stream.feed(file.data() + at, chunk, collector(streamed));
            at += chunk;
        }
        const ErrorCode endResult = stream.feed(nullptr, 0, collector(streamed));
        if (fullResult == 0)
            fullResult = endResult;
    }
    // The streamed pass checks what Validate checks, and more.
    if (fullResult == 0) {
        require(validateResult == 0);
        require(streamed.sawEnd);
        require(streamed.data == validated.data);
    }

    FirmwareImage image(file.data(), file.size());
    if (image.check(flags) == 0) {
        image.product();
        image.platform();
        image.version();
    }
    return 0;
}

// fwpack: writes firmware files and bundles for tests and demonstrations,
// and shows what a firmware file holds.
//
//   fwpack firmware -o OUT [header options] [--part TYPE:SUBTYPE:FILE]...
//   fwpack bundle -o OUT [--squashfs IMAGE] [--elem TYPE:SUBTYPE:FILE]...
//                 [--trailing-elem TYPE:SUBTYPE:FILE]... [--end]
//   fwpack info [--verify] [--trust-root DIR] FILE
#include "base/StringHelpers.h"
#include "base/TerminalText.h"
#include "firmware/Firmware.h"
#include "firmware/FirmwareImage.h"
#include "firmware/SignatureReport.h"
#include "firmware/bundle/api.h"
#include "firmware/bundle/mem_data_handler.h"
#include "tools/fwpack/BundleWriter.h"
#include "tools/fwpack/FirmwareSigner.h"
#include "tools/fwpack/FirmwareWriter.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace {

const char kUsage[] =
    "usage:\n"
    "  fwpack firmware -o OUT [--version MMmmpp] [--min-version MMmmpp] [--fourth N] [--build N]\n"
    "                  [--header-version N] [--oem TEXT] [--product TEXT] [--platform TEXT]\n"
    "                  [--whitelist ID,ID...] [--blacklist ID,ID...] [--part TYPE:SUBTYPE:FILE]...\n"
    "                  [--sign-key KEY.pem --sign-cert CERT.pem]\n"
    "      Partitions are written in the order given; type 99 (subtype 0 certificate,\n"
    "      subtype 2 signature) carries signature material taken as is from FILE.\n"
    "      With a signing key and its certificate, the certificate and a SHA-512\n"
    "      signature over the file follow as type-99 partitions.\n"
    "  fwpack bundle -o OUT [--squashfs IMAGE] [--elem TYPE:SUBTYPE:FILE]...\n"
    "                [--trailing-elem TYPE:SUBTYPE:FILE]... [--end]\n"
    "      Elements are written in the order given; --end adds the end element.\n"
    "  fwpack info [--verify] [--trust-root DIR] FILE\n"
    "      Prints the header report and the partitions; exit status 0 only for a valid file.\n"
    "      --verify also checks the signature and prints its report (exit status 0 only\n"
    "      when it passes); --trust-root replaces the installation root of the trust files.\n";

int usage(const char* problem = nullptr)
{
    if (problem)
        std::fprintf(stderr, "fwpack: %s\n", problem);
    std::fputs(kUsage, stderr);
    return 2;
}

std::optional<ByteBuffer> readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    // In pieces: firmware files run to 64 MiB.
    ByteBuffer bytes;
    char piece[1 << 16];
    while (in.read(piece, sizeof piece) || in.gcount() > 0)
        bytes.insert(bytes.end(), piece, piece + in.gcount());
    if (in.bad())
        return std::nullopt;
    return bytes;
}

bool writeFile(const std::string& path, const ByteBuffer& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    return static_cast<bool>(out);
}

bool parseU32(const std::string& text, std::uint32_t& value) { return parseNumber(value, text, 0); }

bool parseIds(const std::string& text, std::vector<std::uint8_t>& ids)
{
    SplitText split{text, ",", 0};
    for (auto pos = split.first(); !pos.done(); pos = split.next(pos)) {
        std::uint8_t id = 0;
        if (!parseNumber(id, split.field(pos), 0))
            return false;
        ids.push_back(id);
    }
    return ids.size() <= 16;
}

// TYPE:SUBTYPE:FILE
struct PieceSpec {
    std::uint32_t type = 0;
    std::uint32_t subtype = 0;
    ByteBuffer data;
};

std::optional<PieceSpec> parsePiece(const std::string& text)
{
    const auto first = text.find(':');
    const auto second = first == std::string::npos ? std::string::npos : text.find(':', first + 1);
    if (second == std::string::npos)
        return std::nullopt;
    PieceSpec spec;
    if (!parseU32(text.substr(0, first), spec.type) || !parseU32(text.substr(first + 1, second - first - 1), spec.subtype))
        return std::nullopt;
    const std::string path = text.substr(second + 1);
    auto data = readFile(path);
    if (!data) {
        std::fprintf(stderr, "fwpack: cannot read %s\n", path.c_str());
        return std::nullopt;
    }
    spec.data = std::move(*data);
    return spec;
}

int commandFirmware(int argc, char** argv)
{
    FirmwareFileHeader header;
    std::vector<PieceSpec> parts;
    std::string output;
    std::string signKey;
    std::string signCert;
    for (int i = 0; i < argc; ++i) {
        const std::string option = argv[i];
        if (i + 1 >= argc)
            return usage(format("%s needs a value", option.c_str()).c_str());
        const std::string value = argv[++i];
        std::uint32_t number = 0;
        if (option == "-o") {
            output = value;
        } else if (option == "--sign-key") {
            signKey = value;
        } else if (option == "--sign-cert") {
            signCert = value;
        } else if (option == "--version") {
            header.version = value;
        } else if (option == "--min-version") {
            header.minimumVersion = value;
        } else if (option == "--fourth" && parseU32(value, number) && number <= 255) {
            header.fourth = static_cast<std::uint8_t>(number);
        } else if (option == "--header-version" && parseU32(value, number) && number <= 255) {
            header.headerVersion = static_cast<std::uint8_t>(number);
        } else if (option == "--build" && parseU32(value, number)) {
            header.build = number;
        } else if (option == "--oem") {
            header.oem = value;
        } else if (option == "--product") {
            header.product = value;
        } else if (option == "--platform") {
            header.platform = value;
        } else if (option == "--whitelist" && parseIds(value, header.whitelist)) {
        } else if (option == "--blacklist" && parseIds(value, header.blacklist)) {
        } else if (option == "--part") {
            auto piece = parsePiece(value);
            if (!piece)
                return usage(format("bad partition %s", value.c_str()).c_str());
            parts.push_back(std::move(*piece));
        } else {
            return usage(format("bad option %s %s", option.c_str(), value.c_str()).c_str());
        }
    }
    if (output.empty())
        return usage("no output file (-o)");
    if (signKey.empty() != signCert.empty())
        return usage("signing needs both --sign-key and --sign-cert");
    FirmwareWriter writer(header);
    for (auto& part : parts)
        writer.addPartition(part.type, part.subtype, std::move(part.data));
    if (!signKey.empty()) {
        FirmwareSigner signer;
        std::string problem;
        if (!signer.load(signKey, signCert, problem) || !signer.signInto(writer, problem)) {
            std::fprintf(stderr, "fwpack: %s\n", problem.c_str());
            return 1;
        }
    }
    if (!writeFile(output, writer.build())) {
        std::fprintf(stderr, "fwpack: cannot write %s\n", output.c_str());
        return 1;
    }
    return 0;
}

int commandBundle(int argc, char** argv)
{
    BundleWriter writer;
    std::string output;
    for (int i = 0; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--end") {
            writer.addEnd();
            continue;
        }
        if (i + 1 >= argc)
            return usage(format("%s needs a value", option.c_str()).c_str());
        const std::string value = argv[++i];
        if (option == "-o") {
            output = value;
        } else if (option == "--squashfs") {
            auto image = readFile(value);
            if (!image)
                return usage(format("cannot read %s", value.c_str()).c_str());
            writer.setPrefix(std::move(*image));
        } else if (option == "--elem" || option == "--trailing-elem") {
            auto piece = parsePiece(value);
            if (!piece || piece->type > 255 || piece->subtype > 0xFFFF)
                return usage(format("bad element %s", value.c_str()).c_str());
            BundleElementSpec element;
            element.type = static_cast<std::uint8_t>(piece->type);
            element.subtype = static_cast<std::uint16_t>(piece->subtype);
            element.data = std::move(piece->data);
            element.trailing = option == "--trailing-elem";
            writer.addElement(std::move(element));
        } else {
            return usage(format("bad option %s", option.c_str()).c_str());
        }
    }
    if (output.empty())
        return usage("no output file (-o)");
    if (!writeFile(output, writer.build())) {
        std::fprintf(stderr, "fwpack: cannot write %s\n", output.c_str());
        return 1;
    }
    return 0;
}

void listElements(const std::uint8_t* data, std::size_t count)
{
    mem_data_handler handler;
    mem_data_handler_init(&handler, const_cast<std::uint8_t*>(data), count, count);
    bundle_ctx ctx;
    bundle_ctx_init(&ctx, BUNDLE_ALLOW_TRUNCATED | BUNDLE_RETURN_END, &handler.ops);
    bundle_elem elem;
    while (bundle_next_elem(&ctx, &elem, false, nullptr)) {
        std::printf("    element type=%u subtype=%u offset=%llu len=%u total=%llu\n", bundle_elem_type(&elem),
                    bundle_elem_subtype(&elem), static_cast<unsigned long long>(bundle_elem_offset(&elem)),
                    bundle_elem_len(&elem), static_cast<unsigned long long>(bundle_elem_total_len(&elem)));
    }
}

int commandInfo(const std::string& path, bool verify, const std::string& trustRoot)
{
    auto bytes = readFile(path);
    if (!bytes) {
        std::fprintf(stderr, "fwpack: cannot read %s\n", path.c_str());
        return 1;
    }
    FirmwareImage image(bytes->data(), bytes->size());
    {
        Firmware reader(std::cout);
        const ErrorCode result =
            reader.process(ReadPass::Validate, FirmwareFlag::Verbose | FirmwareFlag::AcceptIncompatible |
                                                   FirmwareFlag::AcceptOtherHardware,
                           bytes->data(), bytes->size(), PartitionConsumer{});
        if (result != err::kSuccess) {
            std::printf("Not a valid firmware file: %s\n", errorText(result));
            return 1;
        }
    }
    // Quiet second check so that the record knows it is valid.
    if (image.check(FirmwareFlag::AcceptIncompatible | FirmwareFlag::AcceptOtherHardware) != err::kSuccess)
        return 1;
    std::printf("Product: %s\nPlatform: %s\nVersion: %s\n", terminalText(image.product()).c_str(),
                terminalText(image.platform()).c_str(), terminalText(image.version()).c_str());
    unsigned index = 0;
    const ErrorCode result = image.readPartitions(
        0, [&](const std::uint8_t* data, std::size_t count, FirmwareFlags, const PartitionHeader* header) {
            std::printf("Partition %u: type=%u subtype=%u offset=%zu length=%zu\n", index++, header->type(),
                        header->subtype(), static_cast<std::size_t>(data - bytes->data()), count);
            listElements(data, count);
            return err::kSuccess;
        });
    if (result != err::kSuccess)
        return 1;
    if (!verify)
        return 0;
    return SignatureReport(trustRoot).run(bytes->data(), bytes->size(), std::cout) == err::kSuccess ? 0 : 1;
}

int commandInfo(int argc, char** argv)
{
    bool verify = false;
    std::string trustRoot;
    std::string path;
    for (int i = 0; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--verify") {
            verify = true;
        } else if (option == "--trust-root" && i + 1 < argc) {
            trustRoot = argv[++i];
        } else if (path.empty() && !option.starts_with("--")) {
            path = option;
        } else {
            return usage(format("bad option %s", option.c_str()).c_str());
        }
    }
    if (path.empty())
        return usage("no firmware file");
    return commandInfo(path, verify, trustRoot);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return usage();
    const std::string command = argv[1];
    if (command == "firmware")
        return commandFirmware(argc - 2, argv + 2);
    if (command == "bundle")
        return commandBundle(argc - 2, argv + 2);
    if (command == "info")
        return commandInfo(argc - 2, argv + 2);
    return usage();
}

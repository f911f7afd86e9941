// Error numbers shared by every layer: 0 is success, bit 29 marks our own
// codes (0x20000000 + module * 0x10000 + offset), anything else is an
// operating-system error number.
#pragma once

#include <cstdint>

using ErrorCode = std::uint32_t;

namespace err {

constexpr ErrorCode customCode(unsigned module, unsigned offset)
{
    return 0x20000000u + module * 0x10000u + offset;
}

inline constexpr ErrorCode kSuccess = 0;
inline constexpr ErrorCode kGeneric = 0xFFFFFFFFu;
// The C library's EINVAL, passed on unflagged for any unusable input.
inline constexpr ErrorCode kInvalidArgument = 22;

// Module 0 carries a C library error number in its offset.
constexpr ErrorCode fromErrno(int errnum)
{
    return customCode(0, static_cast<unsigned>(errnum) & 0xFFFFu);
}

namespace diag {  // module 4
inline constexpr ErrorCode kAlreadyRunning = customCode(4, 0);
inline constexpr ErrorCode kInvalidPidfile = customCode(4, 1);
inline constexpr ErrorCode kStalePidfile = customCode(4, 2);
inline constexpr ErrorCode kInvalidContext = customCode(4, 3);
inline constexpr ErrorCode kRecursiveLog = customCode(4, 4);
}  // namespace diag

namespace firmware {  // module 11
inline constexpr ErrorCode kInvalidParameter = customCode(11, 0x00);
inline constexpr ErrorCode kCannotOpen = customCode(11, 0x01);
inline constexpr ErrorCode kCorrupted = customCode(11, 0x02);
inline constexpr ErrorCode kFormatNotSupported = customCode(11, 0x03);
inline constexpr ErrorCode kIncompatible = customCode(11, 0x04);
inline constexpr ErrorCode kHelperExtraction = customCode(11, 0x05);
inline constexpr ErrorCode kCannotOpenFlash = customCode(11, 0x06);
inline constexpr ErrorCode kCannotGetFlashInfo = customCode(11, 0x07);
inline constexpr ErrorCode kFlashTooSmall = customCode(11, 0x08);
inline constexpr ErrorCode kCannotUnprotect = customCode(11, 0x09);
inline constexpr ErrorCode kCannotProtect = customCode(11, 0x0A);
inline constexpr ErrorCode kCannotErase = customCode(11, 0x0B);
inline constexpr ErrorCode kCannotWrite = customCode(11, 0x0C);
inline constexpr ErrorCode kCannotWriteStdout = customCode(11, 0x0D);
inline constexpr ErrorCode kCannotOpenPluginDir = customCode(11, 0x0E);
inline constexpr ErrorCode kPartitionTooSmall = customCode(11, 0x0F);
inline constexpr ErrorCode kPartitionTooLarge = customCode(11, 0x10);
inline constexpr ErrorCode kPartitionIncompatible = customCode(11, 0x11);
inline constexpr ErrorCode kInvalidCertificate = customCode(11, 0x12);
inline constexpr ErrorCode kCannotExtractKey = customCode(11, 0x13);
inline constexpr ErrorCode kNoSignature = customCode(11, 0x14);
inline constexpr ErrorCode kBadSignature = customCode(11, 0x15);
inline constexpr ErrorCode kCannotVerifyCertificate = customCode(11, 0x16);
inline constexpr ErrorCode kUntrustedCertificate = customCode(11, 0x17);
inline constexpr ErrorCode kPartitionNotRequired = customCode(11, 0x18);
inline constexpr ErrorCode kUnknown = customCode(11, 0x19);
inline constexpr ErrorCode kInternal = customCode(11, 0x1A);
}  // namespace firmware

namespace crypto {  // module 26
inline constexpr ErrorCode kFipsModeSet = customCode(26, 0x00);
inline constexpr ErrorCode kDigestError = customCode(26, 0x01);
inline constexpr ErrorCode kCsrMissing = customCode(26, 0x02);
inline constexpr ErrorCode kCsrExists = customCode(26, 0x03);
inline constexpr ErrorCode kCertificateExists = customCode(26, 0x04);
inline constexpr ErrorCode kCleanup = customCode(26, 0x05);
inline constexpr ErrorCode kCsrRead = customCode(26, 0x06);
inline constexpr ErrorCode kCertificateTooBig = customCode(26, 0x07);
inline constexpr ErrorCode kCertificateDecoding = customCode(26, 0x08);
inline constexpr ErrorCode kVerificationFailed = customCode(26, 0x09);
inline constexpr ErrorCode kLoadingChainFailed = customCode(26, 0x0A);
inline constexpr ErrorCode kWantRead = customCode(26, 0x0B);
inline constexpr ErrorCode kWantWrite = customCode(26, 0x0C);
inline constexpr ErrorCode kBadSignature = customCode(26, 0x0D);
inline constexpr ErrorCode kHandshakeIncomplete = customCode(26, 0x0E);
inline constexpr ErrorCode kKeyFileOpen = customCode(26, 0x0F);
inline constexpr ErrorCode kKeyFileRead = customCode(26, 0x10);
inline constexpr ErrorCode kKeyDecoding = customCode(26, 0x11);
inline constexpr ErrorCode kCertFileOpen = customCode(26, 0x12);
inline constexpr ErrorCode kCertFileRead = customCode(26, 0x13);
inline constexpr ErrorCode kCertDecoding = customCode(26, 0x14);
inline constexpr ErrorCode kUnsupportedCertificate = customCode(26, 0x15);
inline constexpr ErrorCode kKeyCertMismatch = customCode(26, 0x16);
}  // namespace crypto

namespace samba {  // module 32
inline constexpr ErrorCode kCommunication = customCode(32, 0x00);
inline constexpr ErrorCode kTimeout = customCode(32, 0x01);
inline constexpr ErrorCode kDeviceOperationFailed = customCode(32, 0x02);
inline constexpr ErrorCode kNotConnectedViaUsbB = customCode(32, 0x03);
inline constexpr ErrorCode kAppletNotLoaded = customCode(32, 0x04);
inline constexpr ErrorCode kStartOutsideFlash = customCode(32, 0x05);
inline constexpr ErrorCode kEndOutsideFlash = customCode(32, 0x06);
inline constexpr ErrorCode kNotEraseAligned = customCode(32, 0x07);
inline constexpr ErrorCode kSizeNotEraseMultiple = customCode(32, 0x08);
inline constexpr ErrorCode kNotPageAligned = customCode(32, 0x09);
inline constexpr ErrorCode kStartOutsideRam = customCode(32, 0x0A);
inline constexpr ErrorCode kEndOutsideRam = customCode(32, 0x0B);
inline constexpr ErrorCode kSecureCommandFailed = customCode(32, 0x0C);
}  // namespace samba

}  // namespace err

// Text of any code; system and module-0 texts live in one shared 128-byte
// buffer that the next call overwrites.
const char* errorText(ErrorCode code);

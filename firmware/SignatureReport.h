// The signature check as an operator reads it: the reader's Signature pass
// with its verbose report, then "Signature check passed" or "Signature check
// failed: TEXT". fwpack's "info --verify" and the program's
// --require-signature print the same verdicts.
#pragma once

#include "base/ErrorCode.h"

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>

class SignatureReport {
public:
    // trustRoot: the folder the trust files' paths are relative to; empty
    // means the installation root fixed at build time.
    explicit SignatureReport(std::string trustRoot = {}) : trustRoot_(std::move(trustRoot)) {}

    // The whole file in one buffer; 0 when the signature is good and its
    // certificate trusted.
    ErrorCode run(const std::uint8_t* bytes, std::size_t count, std::ostream& output) const;

private:
    std::string trustRoot_;
};

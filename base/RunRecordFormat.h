// The text format of a run's record (--record), shared by the program that
// writes it and the simulator that replays it. One line per event:
//
//   miramend-record VERSION          first line
//   program TEXT / command-line TEXT / system TEXT / started TEXT
//   ---                               end of the header
//   MICROS EVENT FIELDS...            MICROS since the record began
//   MICROS end                        the run closed the record
//
// Serial events: open RESULT NAME, flush RESULT, timeout MS,
// write RESULT ACCEPTED DATA, read-some|read-exact ASKED STARTED RESULT DATA,
// close. RESULT is the ErrorCode in
// hex, DATA is the bytes in hex ("-" for none) or sha256:LENGTH:DIGEST.
//
// USB events (AM62), RESULT being libusb's return in signed decimal:
// usb-device BUS ADDRESS PORTPATH DESCRIPTORS (when a listing first shows
// the device; PORTPATH "-" when unknown; the device descriptor, then the
// configuration's set), usb-gone BUS ADDRESS (a listing no longer shows
// it), usb-open BUS ADDRESS RESULT, usb-close, usb-claim INTERFACE RESULT,
// usb-release INTERFACE RESULT, usb-alt INTERFACE ALTERNATE RESULT,
// usb-string INDEX RESULT DATA, usb-control STARTED SETUP RESULT DATA (the
// 8-byte setup packet; DATA what the host sent, or what the unit answered),
// usb-reset RESULT.
// Only the bytes a host sends are compared by a replay, so a record of a
// real unit stays valid while the host's other code changes.
#pragma once

#include <cstddef>

namespace runrecord {

inline constexpr const char* kMagic = "miramend-record";
inline constexpr unsigned kVersion = 1;
inline constexpr const char* kHeaderEnd = "---";
// Longer writes (firmware data, device programs) are kept as their length
// and SHA-256: the firmware file is at hand when replaying, and the record
// stays small. Commands, register writes and mailboxes are shorter.
inline constexpr std::size_t kDigestAbove = 256;
inline constexpr const char* kDigestPrefix = "sha256:";

}  // namespace runrecord

// The bytes on the wire in one place: what the dongle understands and answers, and the boot
// kernel's LIN requests carried in master request commands.
#pragma once

#include <cstdint>

namespace orvel {

// ---- the dongle ----
// Host to dongle: a one-byte status request, a two-byte ident request (with its selector), an
// 11-byte master request command (lead bytes, then the eight LIN data bytes and the checksum),
// or the two-byte slave response request.
inline constexpr uint8_t kDongleStatusRequest = 0x02;
inline constexpr uint8_t kDongleIdentRequest = 0x03;
inline constexpr uint8_t kFrameLead = 0x0B;       // first byte of a LIN frame command
inline constexpr uint8_t kMasterRequestId = 0x3C; // LIN identifier of the master request
inline constexpr uint8_t kSlaveResponseId = 0x7D; // protected identifier of the slave response
inline constexpr uint32_t kMasterRequestSize = 11;
inline constexpr uint32_t kSlaveAnswerSize = 9; // the dongle may send more; 9 are read
inline constexpr uint32_t kDongleIdentSize = 30;

// Dongle to host.
inline constexpr uint8_t kAck = 0x06; // a master request command was sent
inline constexpr uint8_t kStatusReady = 0x04;
inline constexpr uint8_t kStatusI2cDongle = 0x06;
inline constexpr uint8_t kStatusNotOk = 0x07;
inline constexpr uint8_t kNoAnswerByte = 0xFE; // every data byte of a slave nobody answered

// ---- the boot kernel ----
inline constexpr uint8_t kWildcardNad = 0x7F;

// Service ids.
inline constexpr uint8_t kSidAssignNad = 0xB0;
inline constexpr uint8_t kSidReadByIdentifier = 0xB2;
inline constexpr uint8_t kSidReset = 0x11;
inline constexpr uint8_t kSidRoutine = 0x31; // erase or verify a page
inline constexpr uint8_t kSidWrite = 0x34;   // opens a page for the data commands
inline constexpr uint8_t kSidData = 0x36;    // four bytes of page data

// Protocol control bytes: single frames with this many bytes after the PCI.
inline constexpr uint8_t kPciReset = 0x02;
inline constexpr uint8_t kPciWrite = 0x04;
inline constexpr uint8_t kPciData = 0x05;
inline constexpr uint8_t kPciSixBytes = 0x06; // routine, Assign NAD, Read by Identifier

// Routine kinds (second byte after kSidRoutine).
inline constexpr uint8_t kRoutineErase = 0x00;
inline constexpr uint8_t kRoutineVerify = 0x01;

// The node names itself by supplier 0x003A and function 0x4D3x, x the chip variant.
inline constexpr uint8_t kSupplierLow = 0x3A;
inline constexpr uint8_t kSupplierHigh = 0x00;
inline constexpr uint8_t kFunctionHigh = 0x4D;

} // namespace orvel

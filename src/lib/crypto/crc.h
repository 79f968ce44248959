// CRC-32 checksums: the IEEE polynomial (zip, Ethernet) and Castagnoli's
// (CRC-32C, iSCSI), one-shot and streaming. Values are the usual
// big-endian 4-byte digests when a byte form is asked for.
//
// Pure functions and plain value types, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tavmo::crypto {

uint32_t Crc32(std::string_view data, uint32_t crc = 0);
uint32_t Crc32c(std::string_view data, uint32_t crc = 0);

// The four bytes of a CRC, most significant first.
std::string CrcBytes(uint32_t crc);

}  // namespace tavmo::crypto

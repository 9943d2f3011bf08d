// The address space as the core sees it: the bit-band alias regions that map a word of
// each to one bit of the SRAM or peripheral space.
#pragma once

#include <cstdint>
#include <string>

namespace vardo::sim {

// Bit-band alias regions: 0x22000000 (SRAM) and 0x42000000 (peripherals), 32 MiB each.
inline bool is_bitband(uint32_t a) {
    return (a >= 0x42000000u && a < 0x44000000u) || (a >= 0x22000000u && a < 0x24000000u);
}
inline uint32_t bitband_word(uint32_t alias) {
    uint32_t region = alias & 0xF0000000u;
    return region + (((alias - region - 0x2000000u) >> 5) & ~3u);
}
inline unsigned bitband_bit(uint32_t alias) {
    return (alias >> 2) & 31u;
}

// "0x40021000", for messages.
std::string hex8(uint32_t v);

}  // namespace vardo::sim

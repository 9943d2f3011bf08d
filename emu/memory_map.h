// The STM32F103's address map as the emulated core sees it: the image in 64 KiB of flash at
// 0x08000000 and its boot alias at 0, 20 KiB of SRAM at 0x20000000 with its bit-band alias,
// and the register regions (peripherals, their bit-band alias, the private peripheral bus)
// whose accesses go to the board's bus through the core.
#pragma once

#include <cstdint>
#include <vector>

#include "emu/elf_image.h"

struct uc_struct;

namespace vardo::emu {

constexpr uint32_t kFlashBase = 0x08000000, kFlashSize = 64 * 1024;
constexpr uint32_t kSramBase = 0x20000000, kSramSize = 20 * 1024;
constexpr uint32_t kPeriphBase = 0x40000000, kPeriphSize = 0x100000;
constexpr uint32_t kPeriphAlias = 0x42000000, kPeriphAliasSize = 0x2000000;
constexpr uint32_t kSramAlias = 0x22000000, kSramAliasSize = kSramSize * 32;
constexpr uint32_t kPpbBase = 0xE0000000, kPpbSize = 0x100000;

constexpr bool in_flash_or_alias(uint32_t a) {
    return a < kFlashSize || (a >= kFlashBase && a < kFlashBase + kFlashSize);
}
// [a, a + n) lies in SRAM.
constexpr bool in_sram(uint32_t a, uint32_t n = 1) {
    return a >= kSramBase && n <= kSramSize && a - kSramBase <= kSramSize - n;
}
constexpr bool in_peripheral_alias(uint32_t a) {
    return a >= kPeriphAlias && a - kPeriphAlias < kPeriphAliasSize;
}
// An address of the board's registers (a region whose accesses go to the bus).
constexpr bool in_registers(uint32_t a) {
    return (a >= kPeriphBase && a - kPeriphBase < kPeriphSize) || in_peripheral_alias(a) ||
           (a >= kPpbBase && a - kPpbBase < kPpbSize);
}

// The engine's callbacks for the register regions, which the core serves.
struct BusCallbacks {
    using Read = uint64_t (*)(uc_struct*, uint64_t offset, unsigned size, void* user);
    using Write = void (*)(uc_struct*, uint64_t offset, unsigned size, uint64_t v, void* user);
    Read periph_read, alias_read, ppb_read;
    Write periph_write, alias_write, ppb_write;
    void* user;
};

// Flash and SRAM (host memory the engine works on directly) and the map of all regions.
class MemoryMap {
  public:
    // Flash erased and loaded with the image's segments; throws std::runtime_error for a
    // segment outside flash.
    explicit MemoryMap(const ElfImage& image);
    MemoryMap(const MemoryMap&) = delete;
    MemoryMap& operator=(const MemoryMap&) = delete;

    // Maps every region into the engine: flash, its boot alias and SRAM as memory, SRAM's
    // bit-band alias served here, the register regions through `bus`.
    void map(uc_struct* uc, const BusCallbacks& bus);

    void clear_sram();
    // A word of flash (or its alias) or SRAM; throws std::runtime_error elsewhere.
    uint32_t read32(uint32_t address) const;
    // A word of SRAM; throws std::runtime_error elsewhere.
    void write32(uint32_t address, uint32_t value);
    // The bytes [address, address + n) of flash (or its alias) or SRAM, nullptr elsewhere.
    const uint8_t* bytes(uint32_t address, uint32_t n) const;
    // The same for SRAM alone, writable.
    uint8_t* sram_bytes(uint32_t address, uint32_t n) {
        return in_sram(address, n) ? sram_.data() + (address - kSramBase) : nullptr;
    }
    // Flash's bytes as the engine translates them, writable. Only for the moment of a
    // translation (see wait_shortcut.cpp): the engine does not see the change otherwise.
    uint8_t* flash_bytes(uint32_t address, uint32_t n) {
        return const_cast<uint8_t*>(in_flash_or_alias(address) ? bytes(address, n) : nullptr);
    }

  private:
    static uint64_t alias_read(uc_struct*, uint64_t offset, unsigned, void* user);
    static void alias_write(uc_struct*, uint64_t offset, unsigned, uint64_t v, void* user);
    std::vector<uint8_t> flash_, sram_;
};

}  // namespace vardo::emu

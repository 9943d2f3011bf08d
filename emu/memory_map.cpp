/*
 * Holds the flash and SRAM contents in two host buffers and maps them into the engine by pointer,
 * so emulated code and the accessors here see the same bytes. Peripheral accesses go to the
 * callbacks passed to map(), while the SRAM bit-band alias is served here on the same SRAM buffer.
 */
#include "emu/memory_map.h"

#include <unicorn/unicorn.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "emu/engine_error.h"

namespace vardo::emu {

MemoryMap::MemoryMap(const ElfImage& image) : flash_(kFlashSize, 0xFF), sram_(kSramSize, 0) {
    for (const auto& seg : image.segments()) {
        uint32_t a = seg.load_address;
        // The lower bound is tested first, since the subtraction would wrap for an address below
        // flash.
        if (a < kFlashBase || a - kFlashBase + seg.bytes.size() > kFlashSize)
            throw std::runtime_error(image.path() + ": a segment loads at " + hex(a) +
                                     ", outside the 64 KiB of flash");
        std::memcpy(flash_.data() + (a - kFlashBase), seg.bytes.data(), seg.bytes.size());
    }
}

// The engine keeps pointers into both buffers and to this object, so neither may move or be freed
// while it is in use.
void MemoryMap::map(uc_struct* uc, const BusCallbacks& bus) {
    check(uc_mem_map_ptr(uc, kFlashBase, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash_.data()),
          "map flash");
    check(uc_mem_map_ptr(uc, 0, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash_.data()),
          "map the boot alias");
    check(uc_mem_map_ptr(uc, kSramBase, kSramSize, UC_PROT_ALL, sram_.data()), "map SRAM");
    check(uc_mmio_map(uc, kPeriphBase, kPeriphSize, bus.periph_read, bus.user, bus.periph_write,
                      bus.user),
          "map the peripherals");
    check(uc_mmio_map(uc, kPeriphAlias, kPeriphAliasSize, bus.alias_read, bus.user, bus.alias_write,
                      bus.user),
          "map the peripheral bit-band alias");
    check(uc_mmio_map(uc, kSramAlias, kSramAliasSize, alias_read, this, alias_write, this),
          "map the SRAM bit-band alias");
    check(uc_mmio_map(uc, kPpbBase, kPpbSize, bus.ppb_read, bus.user, bus.ppb_write, bus.user),
          "map the private peripheral bus");
}

void MemoryMap::clear_sram() {
    // Filled in place: a reallocation would leave the engine with a stale pointer.
    std::fill(sram_.begin(), sram_.end(), 0);
}

const uint8_t* MemoryMap::bytes(uint32_t a, uint32_t n) const {
    // n is bounded first so that kFlashSize - n cannot wrap; a range running past the end gives
    // null.
    if (in_flash_or_alias(a) && n <= kFlashSize && (a & (kFlashSize - 1)) <= kFlashSize - n)
        return flash_.data() + (a & (kFlashSize - 1));
    if (in_sram(a, n)) return sram_.data() + (a - kSramBase);
    return nullptr;
}

uint32_t MemoryMap::read32(uint32_t a) const {
    const uint8_t* p = bytes(a, 4);
    if (!p) throw std::runtime_error("emulator: no memory at " + hex(a));
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

void MemoryMap::write32(uint32_t a, uint32_t v) {
    uint8_t* p = sram_bytes(a, 4);
    if (!p) throw std::runtime_error("emulator: " + hex(a) + " is not SRAM");
    std::memcpy(p, &v, 4);
}

// One word of the alias per bit of SRAM.
uint64_t MemoryMap::alias_read(uc_struct*, uint64_t offset, unsigned, void* user) {
    const auto& sram = static_cast<MemoryMap*>(user)->sram_;
    // Offset 0x2C is byte 1 (0x2C >> 5), bit 3 (11 & 7).
    uint32_t byte = static_cast<uint32_t>(offset) >> 5, bit = (offset >> 2) & 7;
    return (sram[byte] >> bit) & 1u;
}

void MemoryMap::alias_write(uc_struct*, uint64_t offset, unsigned, uint64_t v, void* user) {
    auto& sram = static_cast<MemoryMap*>(user)->sram_;
    uint32_t byte = static_cast<uint32_t>(offset) >> 5, bit = (offset >> 2) & 7;
    // Only bit 0 of the value counts; the byte's other seven bits stay.
    sram[byte] =
        static_cast<uint8_t>((v & 1) ? (sram[byte] | (1u << bit)) : (sram[byte] & ~(1u << bit)));
}

}  // namespace vardo::emu

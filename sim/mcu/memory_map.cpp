// The bus: the window look-up from address to block (flat tables for the two spaces the
// firmware uses, a search for the rest), bit-band, access widths, and the strictness that
// refuses every access the chip would not take, naming the address.
#include "sim/mcu/memory_map.h"

#include <algorithm>
#include <cstdio>

#include "sim/mcu/board.h"
#include "sim/mcu/peripherals.h"

namespace vardo::sim {

namespace {

// The chip's memory map (RM0008), for naming addresses no model claims.
struct Block {
    uint32_t base, size;
    const char* name;
};
constexpr Block kMemoryMap[] = {
    {0x00000000, 0x08000000, "boot alias"},
    {0x08000000, 0x00020000, "Flash memory"},
    {0x1FFFF000, 0x00000800, "system memory"},
    {0x1FFFF800, 0x00000010, "option bytes"},
    {0x20000000, 0x00005000, "SRAM"},
    {0x22000000, 0x02000000, "SRAM bit-band alias"},
    {0x40000000, 0x400, "TIM2"},
    {0x40000400, 0x400, "TIM3"},
    {0x40000800, 0x400, "TIM4"},
    {0x40000C00, 0x400, "TIM5"},
    {0x40001000, 0x400, "TIM6"},
    {0x40001400, 0x400, "TIM7"},
    {0x40002800, 0x400, "RTC"},
    {0x40002C00, 0x400, "WWDG"},
    {0x40003000, 0x400, "IWDG"},
    {0x40003800, 0x400, "SPI2"},
    {0x40003C00, 0x400, "SPI3"},
    {0x40004400, 0x400, "USART2"},
    {0x40004800, 0x400, "USART3"},
    {0x40004C00, 0x400, "UART4"},
    {0x40005000, 0x400, "UART5"},
    {0x40005400, 0x400, "I2C1"},
    {0x40005800, 0x400, "I2C2"},
    {0x40005C00, 0x400, "USB"},
    {0x40006000, 0x400, "USB/CAN SRAM"},
    {0x40006400, 0x400, "bxCAN"},
    {0x40006C00, 0x400, "BKP"},
    {0x40007000, 0x400, "PWR"},
    {0x40007400, 0x400, "DAC"},
    {0x40010000, 0x400, "AFIO"},
    {0x40010400, 0x400, "EXTI"},
    {0x40010800, 0x400, "GPIOA"},
    {0x40010C00, 0x400, "GPIOB"},
    {0x40011000, 0x400, "GPIOC"},
    {0x40011400, 0x400, "GPIOD"},
    {0x40011800, 0x400, "GPIOE"},
    {0x40011C00, 0x400, "GPIOF"},
    {0x40012000, 0x400, "GPIOG"},
    {0x40012400, 0x400, "ADC1"},
    {0x40012800, 0x400, "ADC2"},
    {0x40012C00, 0x400, "TIM1"},
    {0x40013000, 0x400, "SPI1"},
    {0x40013400, 0x400, "TIM8"},
    {0x40013800, 0x400, "USART1"},
    {0x40013C00, 0x400, "ADC3"},
    {0x40018000, 0x400, "SDIO"},
    {0x40020000, 0x400, "DMA1"},
    {0x40020400, 0x400, "DMA2"},
    {0x40021000, 0x400, "RCC"},
    {0x40022000, 0x400, "FLASH"},
    {0x40023000, 0x400, "CRC"},
    {0x42000000, 0x02000000, "peripheral bit-band alias"},
    {0xA0000000, 0x1000, "FSMC"},
    {0xE0000000, 0x1000, "ITM"},
    {0xE0001000, 0x1000, "DWT"},
    {0xE0002000, 0x1000, "FPB"},
    {0xE000E000, 0x10, "SCnSCB (ICTR, ACTLR)"},
    {0xE000E010, 0x10, "SysTick"},
    {0xE000E100, 0xC00, "NVIC"},
    {0xE000ED00, 0x90, "SCB"},
    {0xE000ED90, 0x60, "MPU"},
    {0xE000EDF0, 0x110, "CoreDebug"},
    {0xE000EF00, 0x4, "NVIC STIR"},
    {0xE0040000, 0x1000, "TPIU"},
    {0xE0042000, 0x1000, "DBGMCU"},
};

std::string hex3(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%03X", v);
    return buf;
}

}  // namespace

std::string hex8(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}
std::string Board::describe_address(uint32_t addr) const {
    for (auto it = regions_.rbegin(); it != regions_.rend(); ++it) {  // highest base first
        const Region& r = *it;
        if (addr - r.base < r.size) {
            std::string reg = r.p->register_name(addr - r.base);
            if (!reg.empty() && (addr & 3) == 0)
                return std::string(r.p->name()) + "_" + reg + " (" + hex8(addr) + ")";
            if (r.p->width() != Peripheral::Width::Native)
                return hex8(addr) + " (" + r.p->name() + " + " + hex3(addr - r.base) + ")";
            break;  // the core's blocks: by the memory map
        }
    }
    const Block* best = nullptr;
    for (const Block& b : kMemoryMap) {
        if (addr - b.base < b.size && (!best || b.size <= best->size)) best = &b;
    }
    if (best) return hex8(addr) + " (" + best->name + " + " + hex3(addr - best->base) + ")";
    return hex8(addr) + " (reserved address space)";
}

void Board::map(uint32_t base, uint32_t size, Peripheral* p) {
    regions_.push_back({base, size, p});
    std::sort(regions_.begin(), regions_.end(),
              [](const Region& a, const Region& b) { return a.base < b.base; });
    rebuild_fast_tables();
}

// Flat tables from address to block for the two spaces the firmware uses. An entry that a
// block covers only in part stays empty: such addresses are found by the search.
void Board::rebuild_fast_tables() {
    periph_pages_.fill(nullptr);
    scs_slots_.fill(nullptr);
    auto fill = [](auto& table, uint32_t space, uint32_t span, unsigned shift, const Region& r,
                   bool whole_only) {
        uint64_t lo = std::max<uint64_t>(r.base, space);
        uint64_t hi = std::min<uint64_t>(uint64_t{r.base} + r.size, uint64_t{space} + span);
        if (lo >= hi) return;
        const uint64_t unit = uint64_t{1} << shift;
        for (uint64_t i = (lo - space) >> shift; i <= (hi - 1 - space) >> shift; ++i) {
            uint64_t a = space + (i << shift);
            bool whole = a >= r.base && a + unit <= uint64_t{r.base} + r.size;
            if (whole_only ? whole : !whole) table[i] = whole_only ? &r : nullptr;
        }
    };
    // By base: a later (higher) block wins; then every entry split between blocks is emptied.
    for (const Region& r : regions_) {
        fill(periph_pages_, kPeriphBase, kPeriphSpan, 10, r, true);
        fill(scs_slots_, kScsBase, kScsSpan, 4, r, true);
    }
    for (const Region& r : regions_) {
        fill(periph_pages_, kPeriphBase, kPeriphSpan, 10, r, false);
        fill(scs_slots_, kScsBase, kScsSpan, 4, r, false);
    }
    const Region* st = scs_slots_[(kSysTickBase - kScsBase) >> 4];
    systick_direct_ =
        st && systick_ && st->p == systick_.get() && st->base == kSysTickBase && st->size >= 0x10;
}

const Board::Region& Board::region(uint32_t addr, unsigned size, bool write) {
    // The block with the highest base wins: SCB lies inside the NVIC's span. Regions are
    // sorted by base: start at the last one that begins at or below the address.
    auto it = std::upper_bound(regions_.begin(), regions_.end(), addr,
                               [](uint32_t a, const Region& r) { return a < r.base; });
    while (it != regions_.begin()) {
        --it;
        if (addr >= it->base && uint64_t{addr} + size <= uint64_t{it->base} + it->size) return *it;
    }
    throw SimFault(std::string("unmodelled address: ") + (write ? "write of " : "read of ") +
                   std::to_string(size) + " byte(s) at " + describe_address(addr));
}

uint32_t Board::read_any(uint32_t addr, unsigned size) {
    if (is_bitband(addr)) {
        uint32_t word = bitband_word(addr);
        const Region* r = fast_region(word);
        if (!r) r = &region(word, 4, false);
        if (size != 4) return narrow_read(*r, addr, size);
        if (!r->p->access(word - r->base)) bad_access(word, 4, false, "a reserved offset");
        return r->p->read_bit(word - r->base, bitband_bit(addr));
    }
    const Region* r = fast_region(addr);
    if (!r || addr - r->base + size > r->size) r = &region(addr, size, false);
    uint32_t off = addr - r->base;
    if (size != 4 || (off & 3)) return narrow_read(*r, addr, size);
    // A write-only register reads as its model says (0 on this chip); a reserved one is an error.
    if (!r->p->access(off)) bad_access(addr, size, false, "a reserved offset");
    return r->p->read(off, 4);
}

void Board::write_any(uint32_t addr, uint32_t value, unsigned size) {
    if (is_bitband(addr)) {
        // The core performs a read-modify-write of the one bit in the real word.
        uint32_t word = bitband_word(addr);
        const Region* r = fast_region(word);
        if (!r) r = &region(word, 4, true);
        if (size != 4) return narrow_write(*r, addr, value, size);
        if (!(r->p->access(word - r->base) & Peripheral::kWrite)) {
            bad_access(
                word, 4, true,
                r->p->access(word - r->base) ? "the register is read-only" : "a reserved offset");
        }
        r->p->write_bit(word - r->base, bitband_bit(addr), value & 1u);
        return;
    }
    const Region* r = fast_region(addr);
    if (!r || addr - r->base + size > r->size) r = &region(addr, size, true);
    uint32_t off = addr - r->base;
    if (size != 4 || (off & 3)) return narrow_write(*r, addr, value, size);
    if (!(r->p->access(off) & Peripheral::kWrite)) {
        bad_access(addr, size, true,
                   r->p->access(off) ? "the register is read-only" : "a reserved offset");
    }
    r->p->write(off, value, 4);
}

void Board::bad_access(uint32_t addr, unsigned size, bool write, const char* why) const {
    static const char* const sizes[5] = {"", "byte", "half-word", "", "word"};
    throw SimFault(std::string("bad access: ") + (size <= 4 ? sizes[size] : "?") +
                   (write ? " write of " : " read of ") + describe_address(addr) + ": " + why);
}

// Byte and half-word accesses, and bit-band accesses of those sizes, as each block takes
// them.
uint32_t Board::narrow_read(const Region& r, uint32_t addr, unsigned size) {
    if (is_bitband(addr)) {
        // A bit-band access of this size reads the byte or half-word holding the bit.
        uint32_t word = bitband_word(addr);
        unsigned bit = bitband_bit(addr);
        uint32_t target = word + (bit / (8 * size)) * size;
        return (read(target, size) >> (bit % (8 * size))) & 1u;
    }
    uint32_t off = addr - r.base;
    if (size != 1 && size != 2 && size != 4) bad_access(addr, size, false, "no such access size");
    if (off & (size - 1)) bad_access(addr, size, false, "unaligned access to a device register");
    Peripheral::Width w = r.p->width();
    if (w == Peripheral::Width::Native) return r.p->read(off, size);
    if (w == Peripheral::Width::WordOnly)
        bad_access(addr, size, false, "this block's registers are accessed by words only");
    if (w == Peripheral::Width::HalfOrWord && size == 1)
        bad_access(addr, size, false, "this block's registers are accessed by half-words or words");
    uint32_t word = off & ~3u;
    if (!r.p->access(word)) bad_access(addr, size, false, "a reserved offset");
    uint32_t v = r.p->read(word, 4);
    return (v >> (8 * (off & 3))) & (size == 1 ? 0xFFu : 0xFFFFu);
}

void Board::narrow_write(const Region& r, uint32_t addr, uint32_t value, unsigned size) {
    if (is_bitband(addr)) {
        uint32_t word = bitband_word(addr);
        unsigned bit = bitband_bit(addr);
        uint32_t target = word + (bit / (8 * size)) * size;
        unsigned b = bit % (8 * size);
        uint32_t cur = read(target, size);
        write(target, (value & 1u) ? (cur | (1u << b)) : (cur & ~(1u << b)), size);
        return;
    }
    uint32_t off = addr - r.base;
    if (size != 1 && size != 2 && size != 4) bad_access(addr, size, true, "no such access size");
    if (off & (size - 1)) bad_access(addr, size, true, "unaligned access to a device register");
    Peripheral::Width w = r.p->width();
    if (w == Peripheral::Width::Native) return r.p->write(off, value, size);
    if (w == Peripheral::Width::WordOnly)
        bad_access(addr, size, true, "this block's registers are accessed by words only");
    if (w == Peripheral::Width::HalfOrWord && size == 1)
        bad_access(addr, size, true, "this block's registers are accessed by half-words or words");
    uint32_t word = off & ~3u;
    if (!(r.p->access(word) & Peripheral::kWrite)) {
        bad_access(addr, size, true,
                   r.p->access(word) ? "the register is read-only" : "a reserved offset");
    }
    uint32_t mask = size == 1 ? 0xFFu : 0xFFFFu;
    value &= mask;
    if (w == Peripheral::Width::HalfOrWord) {
        // The APB bridge turns a half-word write into a word write of the half-word twice.
        r.p->write(word, value | (value << 16), 4);
        return;
    }
    // Byte lanes: only the written bytes change.
    unsigned shift = 8 * (off & 3);
    uint32_t cur = r.p->read(word, 4);
    r.p->write(word, (cur & ~(mask << shift)) | (value << shift), 4);
}

}  // namespace vardo::sim

#include "sim/mcu/board.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>

#include "firmware/chip/stm32f103.h"
#include "sim/mcu/peripherals.h"

namespace vardo::sim {

// ---- event queue ---------------------------------------------------------------------------

EventQueue::Id EventQueue::schedule(Ticks at, std::function<void()> fn, Owner owner) {
    size_t slot;
    if (!free_.empty()) {
        slot = free_.back();
        free_.pop_back();
    } else {
        slot = slots_.size();
        if (slot > kSlotMask) throw SimFault("too many events scheduled at once");
        slots_.emplace_back();
    }
    Id id = (next_seq_++ << kSlotBits) | slot;
    Slot& s = slots_[slot];
    s.fn = std::move(fn);
    s.id = id;
    s.owner = owner;
    heap_.push_back({at, id});
    std::push_heap(heap_.begin(), heap_.end(), Later{});
    ++live_;
    return id;
}

void EventQueue::free_slot(size_t slot) {
    slots_[slot].fn = nullptr;
    slots_[slot].id = 0;
    free_.push_back(static_cast<uint32_t>(slot));
    --live_;
}

void EventQueue::cancel(Id id) {
    size_t slot = id & kSlotMask;
    if (id == 0 || slot >= slots_.size() || slots_[slot].id != id) return;
    free_slot(slot);
    if (heap_.size() > 64 && heap_.size() > 4 * live_) compact();
}

void EventQueue::compact() {
    std::erase_if(heap_, [this](const Entry& e) { return !live(e); });
    std::make_heap(heap_.begin(), heap_.end(), Later{});
}

void EventQueue::drop_owned_by(Owner owner) {
    for (size_t i = 0; i < slots_.size(); ++i) {
        if (slots_[i].id != 0 && slots_[i].owner == owner) free_slot(i);
    }
    compact();
}

void EventQueue::skip_dead() const {
    while (!heap_.empty() && !live(heap_.front())) {
        std::pop_heap(heap_.begin(), heap_.end(), Later{});
        heap_.pop_back();
    }
}

bool EventQueue::run_one(Ticks t) {
    skip_dead();
    if (heap_.empty() || heap_.front().at > t) return false;
    size_t slot = heap_.front().id & kSlotMask;
    std::pop_heap(heap_.begin(), heap_.end(), Later{});
    heap_.pop_back();
    std::function<void()> fn = std::move(slots_[slot].fn);
    free_slot(slot);
    fn();
    return true;
}

std::string Peripheral::register_name(uint32_t offset) const {
    if (width_ == Width::Native || (offset >> 2) >= names_.size()) return {};
    const char* n = names_[offset >> 2];
    return n ? n : "";
}

void Peripheral::declare(Width w, std::initializer_list<Register> regs) {
    width_ = w;
    access_.fill(0);
    names_.fill(nullptr);
    for (const Register& r : regs) {
        access_[(r.offset >> 2) & 0xFF] = r.access;
        names_[(r.offset >> 2) & 0xFF] = r.name;
    }
}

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

std::string hex8(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}
std::string hex3(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%03X", v);
    return buf;
}

// The first function up the stack that is not the board model: the firmware routine that
// made the access. Needs the program's symbols exported (linked with -rdynamic).
std::string firmware_caller() {
    void* frames[48];
    int n = backtrace(frames, 48);
    for (int i = 1; i < n; ++i) {
        Dl_info info;
        if (!dladdr(frames[i], &info) || !info.dli_sname) continue;
        int status = 0;
        char* dem = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
        std::string name = (status == 0 && dem) ? dem : info.dli_sname;
        std::free(dem);
        if (name.rfind("vardo::sim::", 0) == 0 || name.rfind("vardo_io_", 0) == 0 ||
            name.rfind("vardo_reg<", 0) == 0 || name.rfind("vardo_core_op", 0) == 0)
            continue;
        // The firmware's main and fputc carry a prefix on the PC.
        if (name.rfind("vardo_fw_", 0) == 0) name = name.substr(9);
        return name;
    }
    return "the firmware (caller not found: link with -rdynamic to name it)";
}

}  // namespace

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

void Board::hang(uint32_t addr, uint32_t value, Ticks since, const std::string& why) {
    char secs[32];
    std::snprintf(secs, sizeof secs, "%.3f", seconds(now_ - since));
    throw HangFault("hang: " + firmware_caller() + " has read " + describe_address(addr) + " = " +
                    hex8(value) + " for " + secs + " s of virtual time: " + why);
}

// ---- board ---------------------------------------------------------------------------------

namespace {
Board* g_current = nullptr;
}

Board& Board::current() {
    if (!g_current) throw SimFault("register access with no board");
    return *g_current;
}

Board::Board() : previous_(g_current) {
    g_current = this;
    pins_ = std::make_unique<Pins>();
    nvic_ = std::make_unique<Nvic>(*this);
    scb_ = std::make_unique<Scb>(*this);
    rcc_ = std::make_unique<Rcc>(*this);
    for (int p = 0; p < 7; ++p) gpio_[p] = std::make_unique<Gpio>(*this, p);
    afio_ = std::make_unique<Afio>(*this);
    exti_ = std::make_unique<Exti>(*this);
    systick_ = std::make_unique<SysTickTimer>(*this);
    tim2_ = std::make_unique<Timer>(*this, 2);
    tim3_ = std::make_unique<Timer>(*this, 3);
    tim4_ = std::make_unique<Timer>(*this, 4);
    usart1_ = std::make_unique<Usart>(*this, 1);
    usart3_ = std::make_unique<Usart>(*this, 3);
    adc1_ = std::make_unique<Adc>(*this);
    simple_.push_back(make_flash(*this));
    simple_.push_back(make_pwr(*this));

    map(TIM2_BASE, 0x400, tim2_.get());
    map(TIM3_BASE, 0x400, tim3_.get());
    map(TIM4_BASE, 0x400, tim4_.get());
    map(USART3_BASE, 0x400, usart3_.get());
    map(PWR_BASE, 0x400, simple_[1].get());
    map(AFIO_BASE, 0x400, afio_.get());
    map(EXTI_BASE, 0x400, exti_.get());
    for (int p = 0; p < 7; ++p) map(GPIOA_BASE + 0x400u * p, 0x400, gpio_[p].get());
    map(ADC1_BASE, 0x400, adc1_.get());
    map(USART1_BASE, 0x400, usart1_.get());
    map(RCC_BASE, 0x400, rcc_.get());
    map(FLASH_R_BASE, 0x400, simple_[0].get());
    map(SysTick_BASE, 0x10, systick_.get());
    map(NVIC_BASE, 0xE04, nvic_.get());  // ISER .. STIR
    map(SCB_BASE, 0x40, scb_.get());

    rcc_->on_peripheral_reset([this](ClockGate g) {
        // APBxRSTR pulses: the named peripheral returns to its reset state.
        if (g.bus == ClockGate::Apb2 && g.bit == 14) usart1_->reset();
        if (g.bus == ClockGate::Apb2 && g.bit == 9) adc1_->reset();
        if (g.bus == ClockGate::Apb1 && g.bit == 18) usart3_->reset();
        if (g.bus == ClockGate::Apb1 && g.bit == 0) tim2_->reset();
        if (g.bus == ClockGate::Apb1 && g.bit == 1) tim3_->reset();
        if (g.bus == ClockGate::Apb1 && g.bit == 2) tim4_->reset();
        if (g.bus == ClockGate::Apb2 && g.bit >= 2 && g.bit <= 8) gpio_[g.bit - 2]->reset();
        if (g.bus == ClockGate::Apb2 && g.bit == 0) afio_->reset();
    });
    for (auto& r : regions_) r.p->reset();
}

Board::~Board() {
    if (g_current == this) g_current = previous_;
}

Timer& Board::tim(int n) {
    switch (n) {
        case 2:
            return *tim2_;
        case 3:
            return *tim3_;
        case 4:
            return *tim4_;
    }
    throw SimFault("no timer TIM" + std::to_string(n) + " on this board");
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

// Bit-band alias regions: 0x22000000 (SRAM) and 0x42000000 (peripherals), 32 MiB each.
static bool is_bitband(uint32_t a) {
    return (a >= 0x42000000u && a < 0x44000000u) || (a >= 0x22000000u && a < 0x24000000u);
}
static uint32_t bitband_word(uint32_t alias) {
    uint32_t region = alias & 0xF0000000u;
    return region + (((alias - region - 0x2000000u) >> 5) & ~3u);
}
static unsigned bitband_bit(uint32_t alias) {
    return (alias >> 2) & 31u;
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

// The common case, nothing to take, without the call.
void Board::dispatch() {
    if (!primask_ && nvic_->any_takeable()) take_exceptions();
}

uint32_t Board::cpu_read(uint32_t addr, unsigned size) {
    ++stats_.reads;
    if (access_time_) access_time_(access_time_ctx_, addr, 0);
    uint32_t v = read(addr, size);
    note_poll(addr, v, poll_until_ != kNever);
    after_access();
    return v;
}

void Board::cpu_write(uint32_t addr, uint32_t value, unsigned size) {
    ++stats_.writes;
    if (access_time_) access_time_(access_time_ctx_, addr, 1);
    if (write_log_) write_log_->push_back({addr, value, size});
    polls_[depth()].reads = 0;
    write(addr, value, size);
    after_access();
}

// Called on every access: no nesting and one level are answered without counting bits (the
// host build has no popcount instruction; the library's takes longer than the access).
unsigned Board::depth() const {
    uint64_t m = nvic_->active_mask();
    if (m == 0) return 0;
    if ((m & (m - 1)) == 0) return 1;
    unsigned n = 0;
    for (; m != 0 && n < 7; m &= m - 1) ++n;
    return n;
}

// A busy-wait on a value the model says cannot change jumps from event to event (nothing
// else can change it) once it is clearly a loop, and ends the run after kHangTime. A model that
// foresees the change gives a poll hint instead, which starts the count again.
void Board::note_poll(uint32_t addr, uint32_t value, bool hinted) {
    Poll& p = polls_[depth()];
    if (hinted || p.reads == 0 || p.addr != addr || p.value != value) {
        p.addr = addr;
        p.value = value;
        p.since = now_;
        p.reads = hinted ? 0 : 1;
        p.asked = false;
        return;
    }
    if (++p.reads < 3) return;
    if (!p.asked) {
        p.asked = true;
        p.why.clear();
        uint32_t word = is_bitband(addr) ? bitband_word(addr) : addr;
        const Region* r = fast_region(word);
        if (!r) {
            auto it = std::upper_bound(regions_.begin(), regions_.end(), word,
                                       [](uint32_t a, const Region& g) { return a < g.base; });
            if (it != regions_.begin() && word - std::prev(it)->base < std::prev(it)->size)
                r = &*std::prev(it);
        }
        if (r) {
            // Through a bit-band alias only the one bit is known.
            uint32_t v = is_bitband(addr) ? value << bitband_bit(addr) : value;
            p.why = r->p->why_stuck(word - r->base, v);
        }
    }
    if (p.why.empty()) return;
    if (now_ - p.since >= kHangTime) hang(addr, value, p.since, p.why);
    // A thousand reads of a value that cannot change: a loop for sure. Until then the reads
    // take their own time, so code that merely reads a register a few times is not moved.
    if (p.reads >= kPollReads) poll_hint(std::min(events_.next_time(), p.since + kHangTime));
}

void Board::poll_hint(Ticks t) {
    poll_until_ = std::min(poll_until_, std::max(t, now_));
}

void Board::after_access() {
    const Ticks cost = access_time_ ? 0 : kAccessCost;
    if (poll_until_ != kNever) {
        Ticks t = std::max(poll_until_, now_ + cost);
        poll_until_ = kNever;
        run_until(t);
    } else {
        consume(cost);
        dispatch();
    }
    check_end();
}

void Board::check_end() {
    if (in_run_ && now_ >= end_) throw RunEnd{"end of run", false};
}

void Board::consume_events(Ticks n) {
    Ticks target = now_ + n;
    while (events_.next_time() <= target) {
        now_ = std::max(now_, events_.next_time());
        events_.run_one(now_);
    }
    now_ = target;
}

void Board::run_until(Ticks t) {
    if (in_run_) t = std::min(t, end_);
    if (t == kNever) throw SimFault("the firmware waits for something that never happens");
    dispatch();
    while (now_ < t) {
        Ticks next = events_.next_time();
        if (next > t) {
            now_ = t;
            break;
        }
        now_ = std::max(now_, next);
        events_.run_one(now_);
        dispatch();
    }
    dispatch();
}

void Board::set_handler(unsigned exception, Handler h) {
    if (exception >= handlers_.size())
        throw SimFault("exception " + std::to_string(exception) + " does not exist");
    handlers_[exception] = std::move(h);
}

void Board::set_irq_pending(unsigned irq) {
    nvic_->set_pending(irq);
}

void Board::set_irq_line(unsigned irq, bool level) {
    if (irq >= 64) throw SimFault("IRQ line " + std::to_string(irq) + " does not exist");
    uint64_t bit = uint64_t{1} << irq;
    bool was = irq_lines_ & bit;
    irq_lines_ = level ? (irq_lines_ | bit) : (irq_lines_ & ~bit);
    if (level && !was) nvic_->set_pending(irq);
}

void Board::take_exceptions() {
    for (;;) {
        if (primask_ || !nvic_->any_takeable()) return;
        // Execution priority: the most urgent active exception's group priority.
        int exec = 256;
        for (uint64_t act = nvic_->active_mask(); act; act &= act - 1) {
            exec =
                std::min(exec, nvic_->group_priority(static_cast<unsigned>(__builtin_ctzll(act))));
        }
        int irq = nvic_->next_to_take(exec);
        if (irq < 0) return;
        unsigned exc = 16u + static_cast<unsigned>(irq);
        Handler* h = &handlers_[exc];
        if (!*h) {
            throw SimFault("interrupt " + std::to_string(irq) +
                           " taken but its vector holds no handler (endless loop on the chip)");
        }
        ++stats_.exceptions_taken;
        nvic_->clear_pending(static_cast<unsigned>(irq));
        nvic_->set_active(static_cast<unsigned>(irq), true);
        consume(12);  // exception entry: stacking and vector fetch
        struct Active {
            Nvic& n;
            unsigned irq;
            ~Active() { n.set_active(irq, false); }
        } guard{*nvic_, static_cast<unsigned>(irq)};
        (*h)();
        if (irq_line(static_cast<unsigned>(irq))) nvic_->set_pending(static_cast<unsigned>(irq));
        consume(10);  // exception return
    }
}

void Board::core_op(unsigned op, uint32_t arg) {
    (void)arg;
    if (access_time_) access_time_(access_time_ctx_, op, 2);
    switch (op) {
        case VARDO_CORE_CPSID:
            primask_ = true;
            break;
        case VARDO_CORE_CPSIE:
            primask_ = false;
            dispatch();
            break;
        case VARDO_CORE_WFI:
            if (scb_->scr() & (1u << 2)) {  // SLEEPDEEP
                if (pwr_standby_selected(*simple_[1])) throw StandbyEntered{};
                throw SimFault(
                    "wait for interrupt with SCB_SCR SLEEPDEEP and PWR_CR PDDS clear: stop mode, "
                    "which this board model does not run");
            }
            [[fallthrough]];
        case VARDO_CORE_IDLE: {
            // Nothing to do until the next event: jump there.
            Ticks next = events_.next_time();
            if (next == kNever && in_run_) next = end_;
            run_until(std::max(next, now_ + 1));
            break;
        }
        case VARDO_CORE_DSB:
        case VARDO_CORE_NOP:
        case VARDO_CORE_MSR_MSP:
            consume(1);
            dispatch();
            break;
        default:
            throw SimFault("unknown core operation " + std::to_string(op));
    }
    check_end();
}

uint32_t Board::sysclk_hz() const {
    return rcc_->clocks().sysclk;
}
uint32_t Board::pclk1_hz() const {
    return rcc_->clocks().pclk1;
}
uint32_t Board::pclk2_hz() const {
    return rcc_->clocks().pclk2;
}
void Board::remapped() {
    for (Timer* t : {tim2_.get(), tim3_.get(), tim4_.get()}) t->remap();
    for (Usart* u : {usart1_.get(), usart3_.get()}) u->remap();
    check_pins_soon();
}

// A pin a running peripheral uses was reconfigured. Firmware reconfigures a pin in two steps
// (clear the field, then set it), so the check waits a moment and judges the settled mode.
void Board::pin_modes_changed(int port, uint16_t pins) {
    uint16_t used = 0;
    for (Timer* t : {tim2_.get(), tim3_.get(), tim4_.get()}) used |= t->pins_in_use(port);
    for (Usart* u : {usart1_.get(), usart3_.get()}) used |= u->pins_in_use(port);
    if (used & pins) check_pins_soon();
}

void Board::check_pins_soon() {
    if (pin_check_event_) return;
    pin_check_event_ = events_.schedule(
        now_ + us(10),
        [this] {
            pin_check_event_ = 0;
            for (Timer* t : {tim2_.get(), tim3_.get(), tim4_.get()}) t->check_pins();
            for (Usart* u : {usart1_.get(), usart3_.get()}) u->check_pins();
        },
        Owner::Mcu);
}

unsigned Board::flash_latency() {
    return simple_.empty() ? 0 : simple_[0]->read(0x00, 4) & 7;
}
bool Board::adc1_powered() const {
    return adc1_ && adc1_->powered();
}

void Board::reset_mcu() {
    ++stats_.resets;
    events_.drop_owned_by(Owner::Mcu);
    pin_check_event_ = 0;
    primask_ = false;
    poll_until_ = holds_until_ = kNever;
    irq_lines_ = 0;
    for (auto& r : regions_) r.p->reset();
    if (reset_variables_) reset_variables_();
    for (auto& l : reset_listeners_) l();
}

Board::Result Board::run(const std::function<int()>& main, Ticks until) {
    end_ = until;
    in_run_ = true;
    struct Leave {
        Board& b;
        ~Leave() {
            b.in_run_ = false;
            b.end_ = kNever;
        }
    } leave{*this};
    for (;;) {
        try {
            main();
            return {"main returned", true, now_};
        } catch (const SystemResetRequest&) {
            reset_mcu();
        } catch (const StandbyEntered&) {
            return {"the MCU entered standby (only a reset or the wake-up pin ends it)", false,
                    now_};
        } catch (const RunEnd& e) {
            return {e.reason, e.failure, now_};
        } catch (const SimFault& e) {
            return {e.what(), true, now_};
        }
    }
}

}  // namespace vardo::sim

// ---- the firmware's side of the bus (see firmware/chip/stm32f103.h) ---------------------------

extern "C" {

uintptr_t vardo_io_window(void) {
    // 4 GiB of reserved, inaccessible address space: a proxy's offset in it is the chip
    // address it stands for; any direct access to it faults.
    static const uintptr_t base = [] {
        void* p = mmap(nullptr, 1ull << 32, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                       -1, 0);
        if (p == MAP_FAILED) {
            std::fprintf(stderr, "vardo: cannot reserve the register window\n");
            std::abort();
        }
        return reinterpret_cast<uintptr_t>(p);
    }();
    return base;
}

uint32_t vardo_io_read(uint32_t addr, unsigned size) {
    return vardo::sim::Board::current().cpu_read(addr, size);
}

void vardo_io_write(uint32_t addr, uint32_t value, unsigned size) {
    vardo::sim::Board::current().cpu_write(addr, value, size);
}

void vardo_core_op(unsigned op, uint32_t arg) {
    vardo::sim::Board::current().core_op(op, arg);
}
}

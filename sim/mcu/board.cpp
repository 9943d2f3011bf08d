#include "sim/mcu/board.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdio>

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

static std::string hex(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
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
    throw SimFault(std::string("unmodelled register: ") + (write ? "write of " : "read of ") +
                   std::to_string(size) + " byte(s) at " + hex(addr));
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

uint32_t Board::read(uint32_t addr, unsigned size) {
    if (is_bitband(addr)) {
        uint32_t word = bitband_word(addr);
        const Region* r = fast_region(word);
        if (!r) r = &region(word, 4, false);
        return r->p->read_bit(word - r->base, bitband_bit(addr));
    }
    const Region* r = fast_region(addr);
    if (!r || addr - r->base + size > r->size) r = &region(addr, size, false);
    return r->p->read(addr - r->base, size);
}

void Board::write(uint32_t addr, uint32_t value, unsigned size) {
    if (is_bitband(addr)) {
        // The core performs a read-modify-write of the one bit in the real word.
        uint32_t word = bitband_word(addr);
        const Region* r = fast_region(word);
        if (!r) r = &region(word, 4, true);
        r->p->write_bit(word - r->base, bitband_bit(addr), value & 1u);
        return;
    }
    const Region* r = fast_region(addr);
    if (!r || addr - r->base + size > r->size) r = &region(addr, size, true);
    r->p->write(addr - r->base, value, size);
}

// The common case, nothing to take, without the call.
void Board::dispatch() {
    if (!primask_ && nvic_->any_takeable()) take_exceptions();
}

uint32_t Board::cpu_read(uint32_t addr, unsigned size) {
    ++stats_.reads;
    uint32_t v = read(addr, size);
    after_access();
    return v;
}

void Board::cpu_write(uint32_t addr, uint32_t value, unsigned size) {
    ++stats_.writes;
    write(addr, value, size);
    after_access();
}

void Board::poll_hint(Ticks t) {
    poll_until_ = std::min(poll_until_, std::max(t, now_));
}

void Board::after_access() {
    if (poll_until_ != kNever) {
        Ticks t = std::max(poll_until_, now_ + kAccessCost);
        poll_until_ = kNever;
        run_until(t);
    } else {
        consume(kAccessCost);
        dispatch();
    }
    check_end();
}

void Board::check_end() {
    if (in_run_ && now_ >= end_) throw RunEnd{"end of run", false};
}

void Board::consume(Ticks n) {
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
    switch (op) {
        case VARDO_CORE_CPSID:
            primask_ = true;
            break;
        case VARDO_CORE_CPSIE:
            primask_ = false;
            dispatch();
            break;
        case VARDO_CORE_IDLE:
        case VARDO_CORE_WFI: {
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
unsigned Board::flash_latency() {
    return simple_.empty() ? 0 : simple_[0]->read(0x00, 4) & 7;
}
bool Board::adc1_powered() const {
    return adc1_ && adc1_->powered();
}

void Board::reset_mcu() {
    ++stats_.resets;
    events_.drop_owned_by(Owner::Mcu);
    primask_ = false;
    poll_until_ = kNever;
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

#include "sim/mcu/board.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdio>

#include "firmware/chip/stm32f103.h"
#include "sim/mcu/peripherals.h"

namespace vardo::sim {

// ---- event queue ---------------------------------------------------------------------------

EventQueue::Id EventQueue::schedule(Ticks at, std::function<void()> fn, Owner owner) {
    Id id = next_id_++;
    events_.emplace(Key{at, id}, Ev{std::move(fn), owner});
    index_[id] = at;
    return id;
}

void EventQueue::cancel(Id id) {
    auto it = index_.find(id);
    if (it == index_.end()) return;
    events_.erase(Key{it->second, id});
    index_.erase(it);
}

void EventQueue::drop_owned_by(Owner owner) {
    for (auto it = events_.begin(); it != events_.end();) {
        if (it->second.owner == owner) {
            index_.erase(it->first.seq);
            it = events_.erase(it);
        } else {
            ++it;
        }
    }
}

Ticks EventQueue::next_time() const {
    return events_.empty() ? kNever : events_.begin()->first.at;
}

bool EventQueue::run_one(Ticks t) {
    if (events_.empty() || events_.begin()->first.at > t) return false;
    auto node = events_.extract(events_.begin());
    index_.erase(node.key().seq);
    node.mapped().fn();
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
void Board::bitband(uint32_t alias, uint32_t* word, unsigned* bit) const {
    uint32_t region = alias & 0xF0000000u;
    uint32_t off = alias - region - 0x2000000u;
    *word = region + ((off >> 5) & ~3u);
    *bit = (off >> 2) & 31u;
}

static bool is_bitband(uint32_t a) {
    return (a >= 0x42000000u && a < 0x44000000u) || (a >= 0x22000000u && a < 0x24000000u);
}

uint32_t Board::read(uint32_t addr, unsigned size) {
    if (is_bitband(addr)) {
        uint32_t word;
        unsigned bit;
        bitband(addr, &word, &bit);
        const Region& r = region(word, 4, false);
        return r.p->read_bit(word - r.base, bit) & 1u;
    }
    const Region& r = region(addr, size, false);
    return r.p->read(addr - r.base, size);
}

void Board::write(uint32_t addr, uint32_t value, unsigned size) {
    if (is_bitband(addr)) {
        // The core performs a read-modify-write of the one bit in the real word.
        uint32_t word;
        unsigned bit;
        bitband(addr, &word, &bit);
        const Region& r = region(word, 4, true);
        uint32_t off = word - r.base;
        uint32_t cur = r.p->read(off, 4);
        uint32_t next = (value & 1u) ? (cur | (1u << bit)) : (cur & ~(1u << bit));
        r.p->write(off, next, 4);
        return;
    }
    const Region& r = region(addr, size, true);
    r.p->write(addr - r.base, value, size);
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
    handlers_[exception] = std::move(h);
}

void Board::set_irq_pending(unsigned irq) {
    nvic_->set_pending(irq);
}

void Board::set_irq_line(unsigned irq, bool level) {
    if (irq >= irq_lines_.size())
        throw SimFault("IRQ line " + std::to_string(irq) + " does not exist");
    bool was = irq_lines_[irq];
    irq_lines_[irq] = level;
    if (level && !was) nvic_->set_pending(irq);
}

void Board::dispatch() {
    for (;;) {
        if (primask_) return;
        // Execution priority: the most urgent active exception's group priority.
        int exec = 256;
        for (unsigned irq = 0; irq < Nvic::kIrqs; ++irq) {
            if (nvic_->active(irq)) exec = std::min(exec, nvic_->group_priority(irq));
        }
        int irq = nvic_->next_to_take(exec);
        if (irq < 0) return;
        unsigned exc = 16u + static_cast<unsigned>(irq);
        auto h = handlers_.find(exc);
        if (h == handlers_.end() || !h->second) {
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
        h->second();
        if (irq_lines_[static_cast<unsigned>(irq)]) nvic_->set_pending(static_cast<unsigned>(irq));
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
    uint32_t sws = (rcc_->cfgr() >> 2) & 3;
    if (sws == 1) return 8'000'000;
    if (sws == 2) {
        uint32_t mul = ((rcc_->cfgr() >> 18) & 0xF) + 2;
        if (mul > 16) mul = 16;
        bool hse = rcc_->cfgr() & (1u << 16);
        uint32_t in = hse ? ((rcc_->cfgr() & (1u << 17)) ? 4'000'000 : 8'000'000) : 4'000'000;
        return in * mul;
    }
    return 8'000'000;
}

static uint32_t ahb_div(uint32_t hpre) {
    if (!(hpre & 8)) return 1;
    static const uint32_t d[8] = {2, 4, 8, 16, 64, 128, 256, 512};
    return d[hpre & 7];
}
static uint32_t apb_div(uint32_t ppre) {
    return (ppre & 4) ? (2u << (ppre & 3)) : 1;
}

uint32_t Board::pclk1_hz() const {
    uint32_t hclk = sysclk_hz() / ahb_div((rcc_->cfgr() >> 4) & 0xF);
    return hclk / apb_div((rcc_->cfgr() >> 8) & 7);
}

uint32_t Board::pclk2_hz() const {
    uint32_t hclk = sysclk_hz() / ahb_div((rcc_->cfgr() >> 4) & 0xF);
    return hclk / apb_div((rcc_->cfgr() >> 11) & 7);
}

void Board::reset_mcu() {
    ++stats_.resets;
    events_.drop_owned_by(Owner::Mcu);
    primask_ = false;
    poll_until_ = kNever;
    std::fill(irq_lines_.begin(), irq_lines_.end(), false);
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

// The microcontroller on the PC: a bus that dispatches by address to peripheral models,
// virtual time with an ordered event queue, the pins, and the interrupt controller with a
// small CPU interface that calls the firmware's handlers.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/mcu/events.h"
#include "sim/mcu/peripheral.h"
#include "sim/mcu/pins.h"

namespace vardo::sim {

// The simulation itself failed: an unmodelled register, a bad access, a run that cannot go
// on. Ends a run with its message.
class SimFault : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The firmware waits for a register bit that nothing in the model can change any more: the
// message names the caller, the register, its value, the bit and why it stays.
class HangFault : public SimFault {
  public:
    using SimFault::SimFault;
};

// Thrown out of the firmware to end a run (duration reached or fault); caught by Board::run.
struct RunEnd {
    std::string reason;
    bool failure;
};

// Thrown out of the firmware when the core takes a system reset request.
struct SystemResetRequest {};

// Thrown out of the firmware when a wait for interrupt puts the chip into standby (SLEEPDEEP
// with PWR_CR PDDS): the core and its clocks are off until a reset; nothing returns.
struct StandbyEntered {};

class Nvic;
class Scb;
class Rcc;
class Gpio;
class Afio;
class Exti;
class SysTickTimer;
class Timer;
class Usart;
class Adc;

// A handler of the host vector table, indexed by exception number (16 + IRQ).
using Handler = std::function<void()>;

// A firmware register access as the bus saw it.
struct Access {
    uint32_t addr, value;
    unsigned size;
    bool operator==(const Access&) const = default;
};

struct Stats {
    uint64_t reads = 0;
    uint64_t writes = 0;
    uint64_t exceptions_taken = 0;
    uint64_t resets = 0;
    uint64_t debugger_resets = 0;  // of those, asked for by a debugger
};

class Board {
  public:
    Board();
    ~Board();
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    // The board the firmware's register accesses reach (the most recently created one).
    // Inline: every register access of the firmware asks.
    static Board& current() {
        if (!current_) [[unlikely]]
            no_current();
        return *current_;
    }

    // ---- bus
    void map(uint32_t base, uint32_t size, Peripheral* p);
    // Inline for the common case, a word access to a register of a block in the fast tables
    // (millions a simulated second); everything else, and every error, in the full path.
    uint32_t read(uint32_t addr, unsigned size) {
        const Region* r = fast_region(addr);
        if (r && size == 4 && !(addr & 3) && addr - r->base + 4 <= r->size &&
            r->p->access(addr - r->base))
            return r->p->read(addr - r->base, 4);
        if (const Region* w = fast_bit(addr, size); w && w->p->access(bit_word(addr) - w->base))
            return w->p->read_bit(bit_word(addr) - w->base, (addr >> 2) & 31u);
        return read_any(addr, size);
    }
    void write(uint32_t addr, uint32_t value, unsigned size) {
        const Region* r = fast_region(addr);
        if (r && size == 4 && !(addr & 3) && addr - r->base + 4 <= r->size &&
            (r->p->access(addr - r->base) & Peripheral::kWrite))
            return r->p->write(addr - r->base, value, 4);
        // A word through the peripherals' bit-band alias (the sensor bus's pins): the bit of
        // its register, as the full path does it.
        if (const Region* w = fast_bit(addr, size);
            w && (w->p->access(bit_word(addr) - w->base) & Peripheral::kWrite))
            return w->p->write_bit(bit_word(addr) - w->base, (addr >> 2) & 31u, value & 1u);
        write_any(addr, value, size);
    }
    // Where a word access to `addr` goes, looked up once by a code path that makes the same
    // accesses many times (the time charge's bus programs): the peripheral, the word's
    // offset and for a bit-band alias word the bit, with what read() and write() would
    // allow. A block that is not in the fast tables gives no peripheral: then read() and
    // write() themselves.
    struct WordTarget {
        Peripheral* p = nullptr;
        uint32_t offset = 0;
        int bit = -1;  // a bit-band alias word's bit
        bool readable = false, writable = false;
        uint32_t read() const { return bit < 0 ? p->read(offset, 4) : p->read_bit(offset, bit); }
        void write(uint32_t value) const {
            if (bit < 0)
                p->write(offset, value, 4);
            else
                p->write_bit(offset, static_cast<unsigned>(bit), value & 1u);
        }
    };
    WordTarget word_target(uint32_t addr) const {
        WordTarget t;
        if (addr & 3) return t;
        if (const Region* r = fast_region(addr); r && addr - r->base + 4 <= r->size) {
            const uint8_t a = r->p->access(addr - r->base);
            t = {r->p, addr - r->base, -1, a != 0, (a & Peripheral::kWrite) != 0};
        } else if (const Region* w = fast_bit(addr, 4)) {
            const uint8_t a = w->p->access(bit_word(addr) - w->base);
            t = {w->p, bit_word(addr) - w->base, static_cast<int>((addr >> 2) & 31u), a != 0,
                 (a & Peripheral::kWrite) != 0};
        }
        return t;
    }

    // Full firmware access: bus access, then its cost in time, then interrupts.
    uint32_t cpu_read(uint32_t addr, unsigned size);
    void cpu_write(uint32_t addr, uint32_t value, unsigned size);
    // The same with `charge` in place of the time charge's hook (a code path that charges
    // the firmware's time itself); with sim/mcu/peripherals.h.
    template <class Charge>
    inline uint32_t charged_read(uint32_t addr, unsigned size, Charge&& charge);
    template <class Charge>
    inline void charged_write(uint32_t addr, uint32_t value, unsigned size, Charge&& charge);
    void core_op(unsigned op, uint32_t arg);
    // Records every firmware register write from now on into `sink` (nullptr: stop).
    void record_writes(std::vector<Access>* sink) { write_log_ = sink; }
    // Who charges the firmware's time instead of the flat kAccessCost per access: called
    // before every firmware register access (write: 0 read, 1 write) and before every core
    // operation (write: 2), it moves time on itself. nullptr: the flat cost after the access.
    using AccessTime = void (*)(void* ctx, Board& b, uint32_t addr, unsigned write);
    void charge_time_with(AccessTime fn, void* ctx) {
        access_time_ = fn;
        access_time_ctx_ = ctx;
    }
    bool time_charged_by(AccessTime fn, const void* ctx) const {
        return access_time_ == fn && access_time_ctx_ == ctx;
    }

    // ---- a stretch of firmware done whole (the time charge's microsecond wait)
    // Nothing can happen before t: no event, not the run's end, no jump pending, no write
    // being recorded, and nothing the core would take at its next look at the interrupts.
    inline bool quiet_until(Ticks t) const;  // with sim/mcu/peripherals.h
    // The moment up to which nothing can happen so (0 where something may at once).
    inline Ticks quiet_limit() const;
    // A model said that a polled flag will not change before some moment (see poll_hint).
    bool poll_pending() const { return poll_until_ != kNever; }
    // Such a stretch's outcome at once: time moved on to `end` (no event on the way), its
    // register accesses counted, the busy-wait detector left as its last read left it, and
    // the moment its polled flag was said to hold until (kNever: no read said so).
    inline void waited(Ticks end, unsigned reads, unsigned writes, uint32_t last_addr,
                       uint32_t last_value, Ticks last_read, Ticks holds_until);
    // For longer such stretches, made of accesses and waits (the sensor bus's primitives),
    // what each leaves of the busy-wait detector, set at the stretch's end: a write ends a
    // count; a read or a wait sets it as its last read left it. Where the stretch stops
    // early, the access in progress is noted and finished as cpu_read / cpu_write do it.
    inline void poll_written();
    inline void poll_left(uint32_t addr, uint32_t value, Ticks since, unsigned reads);
    void holds_left(Ticks t) { holds_until_ = t; }
    inline void note_read(uint32_t addr, uint32_t value);
    // An access's time and interrupts after it, and the run's end.
    inline void after_access();

    // What the busy-wait detector holds at the current nesting level, and the moment the last
    // read said its flag holds until: for comparing two ways of running the same firmware.
    struct BusyWait {
        uint32_t addr, value;
        Ticks since;
        unsigned reads;
        Ticks holds_until;
        bool operator==(const BusyWait&) const = default;
    };
    inline BusyWait busy_wait() const;  // with sim/mcu/peripherals.h

    // ---- time
    Ticks now() const { return now_; }
    EventQueue& events() { return events_; }
    // Moves time on by n ticks, running due events (no interrupt dispatch). Inline for the
    // common case, no event due.
    void consume(Ticks n) {
        if (events_.next_time_bound() > now_ + n) {
            now_ += n;
            return;
        }
        consume_events(n);
    }
    // Runs events and interrupts up to time t (or until the run's end).
    void run_until(Ticks t);
    // A model whose polled flag will not change before t says so from its read: the access
    // then jumps time to t, still running every earlier event and interrupt in order.
    void poll_hint(Ticks t);
    // The moment named by the last poll_hint, taken away (kNever when there is none): for a
    // core that makes the jump itself (the emulated Cortex-M3).
    Ticks take_poll_hint() {
        Ticks t = poll_until_;
        poll_until_ = kNever;
        return t;
    }
    // Said by a model with every read of a flag that it knows will not change before t, the
    // first read included: a core that knows the read is a loop doing nothing but waiting
    // for it (the emulated Cortex-M3) may jump there at once.
    void holds_until(Ticks t) { holds_until_ = std::max(t, now_); }
    // The moment named by the last read's holds_until, taken away (kNever when none).
    Ticks take_holds_until() {
        Ticks t = holds_until_;
        holds_until_ = kNever;
        return t;
    }
    // Cycles one firmware register access costs.
    static constexpr Ticks kAccessCost = 4;
    // How long the firmware may read one unchanging register that the model knows cannot
    // change before the run ends as a hang.
    static constexpr Ticks kHangTime = kTicksPerSecond;
    static constexpr unsigned kPollReads = 1000;
    // "RCC_CR (0x40021000)" or "0x40005400 (I2C1 + 0x000, not modelled)".
    std::string describe_address(uint32_t addr) const;
    // Is the access one the bus and the register take? Throws SimFault if not.
    [[noreturn]] void bad_access(uint32_t addr, unsigned size, bool write, const char* why) const;

    // ---- interrupts
    void set_handler(unsigned exception, Handler h);
    void set_irq_pending(unsigned irq);
    // A peripheral's interrupt request line (level). A rising level makes the IRQ pending;
    // a level still high when its handler returns makes it pending again, as on the core.
    void set_irq_line(unsigned irq, bool level);
    bool irq_line(unsigned irq) const { return irq < 64 && ((irq_lines_ >> irq) & 1); }
    // Takes every exception the core would take now, calling its handler.
    void dispatch();
    bool primask() const { return primask_; }

    // ---- run control
    struct Result {
        std::string reason;
        bool failure = false;
        Ticks end = 0;
        bool killed = false;  // a debugger ended the run
    };
    // Boots `main` and runs until `until` (absolute time). Catches system resets (models
    // and firmware variables back to their reset state, main again), faults and the end.
    Result run(const std::function<int()>& main, Ticks until);
    // The system reset as the core performs it, without the throw.
    void reset_mcu(bool by_debugger = false);
    // Restores firmware variables; installed by the firmware binding.
    void set_variable_reset(std::function<void()> fn) { reset_variables_ = std::move(fn); }
    // Called at every system reset after the models are reset (world stays as is).
    void on_reset(std::function<void()> fn) { reset_listeners_.push_back(std::move(fn)); }

    // ---- models
    Pins& pins() { return *pins_; }
    Nvic& nvic() { return *nvic_; }
    Scb& scb() { return *scb_; }
    Rcc& rcc() { return *rcc_; }
    Gpio& gpio(int port) { return *gpio_[port]; }
    Exti& exti() { return *exti_; }
    Afio& afio() { return *afio_; }
    SysTickTimer& systick() { return *systick_; }
    Timer& tim(int n);  // 2, 3 or 4
    Usart& usart1() { return *usart1_; }
    Usart& usart3() { return *usart3_; }
    Adc& adc1() { return *adc1_; }
    Stats& stats() { return stats_; }

    // Clock frequencies from the RCC configuration, in Hz.
    uint32_t sysclk_hz() const;
    uint32_t pclk1_hz() const;
    uint32_t pclk2_hz() const;
    unsigned flash_latency();  // FLASH_ACR LATENCY
    // Pin mapping and modes: after an AFIO remap, and after a pin's configuration changed.
    void remapped();
    void pin_modes_changed(int port, uint16_t pins);
    void check_pins_soon();
    bool adc1_powered() const;
    // Ticks of the 72 MHz time base per cycle of a clock of f Hz (rounded).
    static Ticks ticks_per_cycle_of(uint32_t hz) { return (kTicksPerSecond + hz / 2) / hz; }

  private:
    void take_exceptions();
    inline void note_poll(uint32_t addr, uint32_t value, bool hinted);
    std::string stuck_reason(uint32_t addr, uint32_t value) const;
    [[noreturn]] void hang(uint32_t addr, uint32_t value, Ticks since, const std::string& why);
    // One busy-wait in progress per exception nesting level (0 = thread mode): the same
    // register read again and again with the same value, no write in between.
    struct Poll {
        uint32_t addr = 0, value = 0;
        Ticks since = 0;
        unsigned reads = 0;
        bool asked = false;
        std::string why;  // the model's reason it cannot change; empty: it may
    };
    std::array<Poll, 8> polls_{};
    [[gnu::noinline]] void note_repeated_read(Poll& p, uint32_t addr, uint32_t value);
    EventQueue::Id pin_check_event_ = 0;
    std::vector<Access>* write_log_ = nullptr;
    AccessTime access_time_ = nullptr;
    void* access_time_ctx_ = nullptr;
    // Exception nesting level: none and one answered without counting bits (the host build
    // has no popcount instruction; the library's takes longer than the access).
    inline unsigned depth() const;
    inline void check_end();
    struct Region {
        uint32_t base, size;
        Peripheral* p;
    };
    void consume_events(Ticks n);
    uint32_t read_any(uint32_t addr, unsigned size);
    void write_any(uint32_t addr, uint32_t value, unsigned size);
    const Region& region(uint32_t addr, unsigned size, bool write);
    uint32_t narrow_read(const Region& r, uint32_t addr, unsigned size);
    void narrow_write(const Region& r, uint32_t addr, uint32_t value, unsigned size);
    const Region* fast_region(uint32_t addr) const {
        // Peripheral blocks by 1 KiB page; the core's system control space by 16 bytes.
        if (addr - kPeriphBase < kPeriphSpan) return periph_pages_[(addr - kPeriphBase) >> 10];
        if (addr - kScsBase < kScsSpan) return scs_slots_[(addr - kScsBase) >> 4];
        return nullptr;
    }
    // A word access to the peripherals' bit-band alias whose register's block is in the
    // fast table: that block (else nullptr), and the register's address.
    static constexpr uint32_t kPeriphBitBand = 0x42000000u;
    const Region* fast_bit(uint32_t addr, unsigned size) const {
        if (addr - kPeriphBitBand >= kPeriphSpan * 32 || size != 4 || (addr & 3)) return nullptr;
        return periph_pages_[(bit_word(addr) - kPeriphBase) >> 10];
    }
    static uint32_t bit_word(uint32_t addr) {
        return kPeriphBase + (((addr - kPeriphBitBand) >> 5) & ~3u);
    }
    void rebuild_fast_tables();
    // SysTick's block sits at its place in the fast table: its word accesses go straight to it.
    bool systick_direct_ = false;
    static constexpr uint32_t kSysTickBase = 0xE000E010u;
    static constexpr uint32_t kPeriphBase = 0x40000000u, kPeriphSpan = 0x40000u;
    static constexpr uint32_t kScsBase = 0xE000E000u, kScsSpan = 0x1000u;
    std::array<const Region*, (kPeriphSpan >> 10)> periph_pages_{};
    std::array<const Region*, (kScsSpan >> 4)> scs_slots_{};

    Ticks now_ = 0;
    Ticks end_ = kNever;
    Ticks poll_until_ = kNever;
    Ticks holds_until_ = kNever;
    bool in_run_ = false;
    bool primask_ = false;
    // What the NVIC held when it last had candidates but none to take (see dispatch).
    struct Refused {
        uint64_t takeable = 0, active = 0, priorities = 0;
    } refused_;
    EventQueue events_;
    std::vector<Region> regions_;
    std::array<Handler, 16 + 64> handlers_{};
    uint64_t irq_lines_ = 0;
    std::function<void()> reset_variables_;
    std::vector<std::function<void()>> reset_listeners_;
    Stats stats_;

    std::unique_ptr<Pins> pins_;
    std::unique_ptr<Nvic> nvic_;
    std::unique_ptr<Scb> scb_;
    std::unique_ptr<Rcc> rcc_;
    std::unique_ptr<Gpio> gpio_[7];
    std::unique_ptr<Afio> afio_;
    std::unique_ptr<Exti> exti_;
    std::unique_ptr<SysTickTimer> systick_;
    std::unique_ptr<Timer> tim2_, tim3_, tim4_;
    std::unique_ptr<Usart> usart1_, usart3_;
    std::unique_ptr<Adc> adc1_;
    std::vector<std::unique_ptr<Peripheral>> simple_;  // FLASH, PWR
    Board* previous_ = nullptr;
    static Board* current_;
    [[noreturn]] static void no_current();
};

}  // namespace vardo::sim

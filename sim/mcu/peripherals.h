// Peripheral models of the STM32F103 (RM0008) and of the Cortex-M3 system control space.
// Each keeps the registers the firmware can see, with reset values, read-only bits and
// write-1-to-clear flags as the reference manual gives them, and what the registers do to
// pins, time and interrupts. A peripheral whose RCC clock is off ignores writes and reads 0.
#pragma once

#include <array>
#include <cstdint>
#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/mcu/board.h"

namespace vardo::sim {

// The STM32F103C8's LQFP48 package brings out PA0..15, PB0..15, PC13..15 and PD0..1 only.
bool pin_bonded(PinId pin);

// Why a gated peripheral's registers cannot change: its clock is off or it is held in
// reset (empty when it runs).
std::string clock_off_reason(const Board& b, ClockGate g);

class Nvic : public Peripheral {
  public:
    explicit Nvic(Board& b) : Peripheral(b) {}
    const char* name() const override { return "NVIC"; }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;
    void reset() override;

    static constexpr unsigned kIrqs = 43;  // medium-density line: IRQ 0..42
    bool enabled(unsigned irq) const { return irq < kIrqs && ((enabled_ >> irq) & 1); }
    bool pending(unsigned irq) const { return irq < kIrqs && ((pending_ >> irq) & 1); }
    bool active(unsigned irq) const { return irq < kIrqs && ((active_ >> irq) & 1); }
    uint8_t priority(unsigned irq) const { return irq < kIrqs ? ip_[irq] : 0; }
    void set_pending(unsigned irq);
    void clear_pending(unsigned irq) { pending_ &= ~bit(irq); }
    // Counts every request that made an IRQ pending (from a line, ISPR or STIR): a core
    // that sees it unchanged knows no new exception can be due.
    uint64_t requests() const { return requests_; }
    void set_active(unsigned irq, bool a) {
        active_ = a ? (active_ | bit(irq)) : (active_ & ~bit(irq));
    }
    // Pending, enabled and not yet active: a candidate for the core to take.
    bool any_takeable() const { return (pending_ & enabled_ & ~active_) != 0; }
    uint64_t takeable_mask() const { return pending_ & enabled_ & ~active_; }
    // Counts changes of the priorities (IPR, PRIGROUP): with the takeable and active masks
    // it is all next_to_take depends on.
    uint64_t priority_changes() const { return priority_changes_; }
    void priorities_changed() { ++priority_changes_; }
    uint64_t active_mask() const { return active_; }

    // The IRQ the core takes next given the current execution priority (group priority
    // value, 256 for thread mode), or -1. Lower numbers win within a group priority.
    int next_to_take(int exec_group_priority) const;
    // Group (pre-emption) priority of an IRQ under the current PRIGROUP, in the units of
    // the priority byte (bits above the group split; lower is more urgent).
    int group_priority(unsigned irq) const;
    int sub_priority(unsigned irq) const;
    // The core's execution priority from the active interrupts: the most urgent one's group
    // priority, 256 in thread mode. Both cores (the host and the emulated one) take by it.
    int execution_priority() const {
        int exec = 256;
        for (uint64_t act = active_; act; act &= act - 1)
            exec = std::min(exec, group_priority(static_cast<unsigned>(__builtin_ctzll(act))));
        return exec;
    }

  private:
    static uint64_t bit(unsigned irq) { return uint64_t{1} << irq; }
    static constexpr uint64_t kAll = (uint64_t{1} << kIrqs) - 1;
    uint64_t enabled_ = 0, pending_ = 0, active_ = 0;
    std::array<uint8_t, kIrqs> ip_{};
    uint64_t requests_ = 0;
    uint64_t priority_changes_ = 0;
};

class Scb : public Peripheral {
  public:
    explicit Scb(Board& b) : Peripheral(b) {}
    const char* name() const override { return "SCB"; }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;
    void reset() override;
    uint32_t vtor() const { return vtor_; }
    uint32_t aircr() const { return aircr_; }
    unsigned prigroup() const { return (aircr_ >> 8) & 7; }
    uint32_t scr() const { return scr_; }

  private:
    uint32_t icsr() const;
    uint32_t shcsr_ = 0;
    uint32_t vtor_ = 0, aircr_ = 0, scr_ = 0, ccr_ = 0;
    std::array<uint8_t, 12> shp_{};
};

class Rcc : public Peripheral {
  public:
    explicit Rcc(Board& b);
    const char* name() const override { return "RCC"; }
    std::string why_stuck(uint32_t offset, uint32_t value) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;
    void reset() override;
    // Inline: every access to a gated block asks.
    bool clock_on(ClockGate g) const {
        switch (g.bus) {
            case ClockGate::Ahb:
                return (reg(0x14) >> g.bit) & 1;  // AHBENR
            case ClockGate::Apb1:
                return ((reg(0x1C) >> g.bit) & 1) && !in_reset(g);  // APB1ENR
            case ClockGate::Apb2:
                return ((reg(0x18) >> g.bit) & 1) && !in_reset(g);  // APB2ENR
            case ClockGate::Always:
                return true;
        }
        return true;
    }
    // Held by APBxRSTR.
    bool in_reset(ClockGate g) const {
        switch (g.bus) {
            case ClockGate::Apb1:
                return (reg(0x10) >> g.bit) & 1;  // APB1RSTR
            case ClockGate::Apb2:
                return (reg(0x0C) >> g.bit) & 1;  // APB2RSTR
            default:
                return false;
        }
    }
    // CR and CFGR as the core reads them now (ready flags, switch status).
    uint32_t cr() const { return cr_value(); }
    uint32_t cfgr() const;
    // The clock tree as it runs now, in Hz.
    struct Clocks {
        uint32_t sysclk, hclk, pclk1, pclk2, timclk1, adcclk;
    };
    const Clocks& clocks() const {
        if (sws_ != (reg(0x04) & 3)) settle();
        if (!clocks_valid_) compute_clocks();
        return clocks_;
    }
    uint32_t apb1enr() const { return reg(0x1C); }
    uint32_t apb2enr() const { return reg(0x18); }
    // Scenario: a crystal that never starts / a PLL that never locks.
    void set_hse_fails(bool f) { hse_fails_ = f; }
    // Called when a peripheral's APBxRSTR bit is set: that peripheral goes to reset state.
    void on_peripheral_reset(std::function<void(ClockGate)> fn) { reset_fn_ = std::move(fn); }

  private:
    void compute_clocks() const;
    void check_pll() const;
    uint32_t pll_input_hz() const;
    uint32_t cr_value() const;
    Ticks hse_ready_time() const;
    Ticks pll_ready_time() const;
    Ticks source_ready_time(uint32_t sw) const;
    void settle() const;
    void hint(uint32_t offset, Ticks when);
    mutable uint32_t sws_ = 0;  // system clock switch status, follows SW once ready
    mutable Clocks clocks_{};
    mutable bool clocks_valid_ = false;
    Ticks pll_on_at_ = kNever;
    uint32_t poll_offset_ = 0;
    unsigned polls_ = 0;
    bool powered_ = false;
    Ticks hse_ready_at_ = kNever, pll_ready_at_ = kNever;
    bool hse_fails_ = false;
    std::function<void(ClockGate)> reset_fn_;
    uint32_t read_cr(uint32_t offset);
    uint32_t read_cfgr(uint32_t offset);
    void write_cr(uint32_t offset, uint32_t value);
    void write_cfgr(uint32_t offset, uint32_t value);
    void write_reset_register(uint32_t offset, uint32_t value);
    void write_apb2enr(uint32_t offset, uint32_t value);
    void write_csr(uint32_t offset, uint32_t value);
};

// Flash wait states a system clock needs, and the check that throws when LATENCY is short.
unsigned flash_wait_states_needed(uint32_t sysclk_hz);
void check_flash_latency(uint32_t sysclk_hz, unsigned latency, const char* what);

// FLASH interface (ACR only matters) and PWR: plain register files with reset values.
std::unique_ptr<Peripheral> make_flash(Board& b);
std::unique_ptr<Peripheral> make_pwr(Board& b);
// PWR_CR PDDS as the register holds it (whatever the PWR clock): deep sleep is standby.
bool pwr_standby_selected(Peripheral& pwr);

class Gpio : public Peripheral {
  public:
    Gpio(Board& b, int port);
    const char* name() const override;
    std::string why_stuck(uint32_t offset, uint32_t value) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;
    uint32_t read_bit(uint32_t offset, unsigned bit) override;
    void write_bit(uint32_t offset, unsigned bit, bool value) override;
    void reset() override;
    // 4-bit configuration field (CNF:MODE) of a pin.
    unsigned config(int pin) const;
    bool is_output(int pin) const { return (config(pin) & 3) != 0; }
    bool is_af_output(int pin) const { return is_output(pin) && (config(pin) & 8); }
    // A digital input the Schmitt trigger reads (floating or pulled, not analogue).
    bool is_digital_input(int pin) const { return config(pin) == 4 || config(pin) == 8; }
    bool is_analog(int pin) const { return config(pin) == 0; }
    // "PB1 is a floating input (GPIOB_CRL = 0x44444444)", for messages.
    std::string describe(int pin) const;
    uint32_t odr() const { return reg(0x0C); }
    // A peripheral's alternate-function output for a pin (e.g. a PWM channel).
    void set_af_level(int pin, bool level);
    // The exact level of an alternate-function output, for input reads of its pin (a PWM
    // output changes faster than it is worth putting on the pin's net).
    void set_af_probe(int pin, std::function<bool()> level) { af_probe_[pin] = std::move(level); }
    // The duty (0..1) of the output a peripheral drives on a pin, for pin_duty.
    void set_af_duty(int pin, std::function<double()> duty) { af_duty_[pin] = std::move(duty); }
    // The share of time a pin is high: a PWM output's duty when a peripheral drives it, else
    // its level (0 or 1).
    double pin_duty(int pin) const;

  private:
    bool input_level(int pin) const;
    void update_drive(int pin);
    uint32_t read_idr(uint32_t offset);
    void write_bsrr(uint32_t offset, uint32_t value);
    void write_brr(uint32_t offset, uint32_t value);
    int port_;
    uint32_t af_level_ = 0;
    std::array<std::function<bool()>, 16> af_probe_{};
    std::array<std::function<double()>, 16> af_duty_{};
};

class Afio : public Peripheral {
  public:
    explicit Afio(Board& b);
    const char* name() const override { return "AFIO"; }
    std::string why_stuck(uint32_t offset, uint32_t value) override;
    void reset() override;
    // The port routed to EXTI line n (0 = A ...).
    int exti_port(int line) const;
    uint32_t mapr() const;
    // The pin of timer `tim`'s channel `ch` (1..4) and of a USART's transmit or receive
    // line under the current remap bits (RM0008 remap tables).
    PinId timer_pin(int tim, int ch) const;
    PinId usart_pin(int usart, bool rx) const;
    // A pin the serial-wire/JTAG debug port still holds (AFIO_MAPR SWJ_CFG): PA13, PA14, PA15,
    // PB3, PB4 after reset. Empty when the pin is free for other use.
    std::string debug_function(PinId pin) const;
    // Every pin a timer channel can be remapped to.
    static std::vector<PinId> timer_pin_choices(int tim, int ch);

  private:
    uint32_t read_mapr(uint32_t offset);
    void write_mapr(uint32_t offset, uint32_t value);
    void write_exticr(uint32_t offset, uint32_t value);
};

class Exti : public Peripheral {
  public:
    explicit Exti(Board& b);
    const char* name() const override { return "EXTI"; }
    void write(uint32_t offset, uint32_t value, unsigned size) override;
    void reset() override;
    uint32_t pr() const;
    // AFIO routed other ports to the lines (EXTICR written, AFIO reset).
    void routes_changed() { update_armed(); }

  private:
    void on_pin(PinId pin, bool level);
    void raise(int line);
    void update_irqs();
    void update_armed();
    void write_swier(uint32_t offset, uint32_t value);
    void write_pr(uint32_t offset, uint32_t value);
    // Per port, the pins whose edges can make a line pending now (routed, unmasked, an edge
    // selected): the pins it hears. The bus lines move millions of times a simulated second.
    std::array<uint16_t, Pins::kPorts> armed_{};
};

class SysTickTimer : public Peripheral {
  public:
    explicit SysTickTimer(Board& b);
    const char* name() const override { return "SysTick"; }
    std::string why_stuck(uint32_t offset, uint32_t value) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;
    void reset() override;
    uint32_t ctrl() const { return reg(0x00); }
    uint32_t load() const { return reg(0x04); }
    // A word access to CTRL, LOAD, VAL or (read) CALIB as the register table takes it,
    // without the table's calls: the firmware's microsecond wait makes most accesses.
    uint32_t word_read(uint32_t offset) {
        if (offset == 0x00) return read_ctrl(offset);
        if (offset == 0x08) return read_val(offset);
        return reg(offset);
    }
    void word_write(uint32_t offset, uint32_t value) {
        polls_ = 0;
        if (offset == 0x00) return write_ctrl(offset, value);
        if (offset == 0x04) return write_load(offset, value);
        write_val(offset, value);
    }

    // The firmware's microsecond wait done whole: LOAD = load, VAL cleared, the counter on
    // from HCLK/8 without its interrupt, the count flag polled until it sets, the counter
    // off, VAL cleared. Ticks per counter clock for it, or 0 where it cannot be done so (the
    // counter already on, a reload of 0, a clock that does not divide the time base).
    Ticks whole_wait_step(uint32_t load) const {
        if ((reg(0x00) & 1u) || (load & kLoadMask) == 0) return 0;
        const uint32_t f = b_.rcc().clocks().hclk / 8;
        if (f != wait_step_.hz) [[unlikely]]
            wait_step_ = {f, f != 0 && kTicksPerSecond % f == 0 ? kTicksPerSecond / f : 0, -1};
        return wait_step_.ticks;
    }
    // The registers and count as the wait leaves them, its last write (VAL) at `end`: the
    // last write starts a stopped counter's epoch at 0 with no flag, whatever the polling
    // saw before it.
    void whole_wait_done(uint32_t load, Ticks end) {
        store(0x04, load);  // LOAD
        store(0x00, 1);     // CTRL: on, then off
        store(0x00, 0);
        val_ = val_at_start_ = 0;
        countflag_ = false;
        started_ = end;
        next_flag_at_ = kNever;
        polls_ = 0;
    }
    // The reload value a LOAD write of `value` gives.
    static constexpr uint32_t kLoadMask = 0xFFFFFF;

  private:
    struct ClockStep {
        uint32_t hz = 0;
        uint64_t ticks = 0;  // ticks per counter clock, 0: not a whole number
        int shift = -1;      // log2(ticks) when a power of two
    };
    uint32_t clock_hz() const;
    const ClockStep& step() const;
    bool running() const;
    uint64_t clocks_since_start(Ticks t) const;
    uint64_t clocks_since_start(Ticks t, const ClockStep& s) const;
    Ticks time_of_clock(uint64_t n) const;
    Ticks time_of_clock(uint64_t n, const ClockStep& s) const;
    uint32_t value_after(uint64_t n) const;
    uint64_t next_zero_after(uint64_t n) const;
    void catch_up();
    uint32_t read_ctrl(uint32_t offset);
    uint32_t read_val(uint32_t offset);
    void write_ctrl(uint32_t offset, uint32_t value);
    void write_load(uint32_t offset, uint32_t value);
    void write_val(uint32_t offset, uint32_t value);
    uint32_t val_ = 0;   // the count at the epoch
    Ticks started_ = 0;  // epoch: VAL was val_at_start_ then (when running)
    uint32_t val_at_start_ = 0;
    bool countflag_ = false;  // a 1 -> 0 transition already folded in, not yet read
    Ticks next_flag_at_ = kNever;
    unsigned polls_ = 0;
    mutable ClockStep step_;
    mutable ClockStep wait_step_;  // of HCLK/8, for whole_wait_step
};

class Timer : public Peripheral {
  public:
    Timer(Board& b, int n);
    const char* name() const override;
    uint32_t read(uint32_t offset, unsigned size) override;
    std::string why_stuck(uint32_t offset, uint32_t value) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;
    void reset() override;
    // Duty of a PWM channel (1..4) as the output pin carries it: the active compare value /
    // (ARR + 1) in PWM mode 1 (complemented for PWM mode 2 or an active-low output), 0 when
    // the channel output is off or the counter stopped.
    double duty(int ch) const;
    uint32_t active_ccr(int ch) const;  // compare value in effect (after preload)
    uint16_t counter() const;
    // Level of a channel's output at this instant (what an input read of its pin sees).
    bool output_level(int ch) const;
    // The AFIO remap changed: the channels move to their new pins.
    void remap();
    // Every pin the timer uses now is in a mode that can serve it, or a SimFault says which.
    void check_pins();
    uint16_t pins_in_use(int port) const { return in_use_[port]; }

  private:
    unsigned irq() const;
    uint32_t sms() const;
    bool encoder_mode() const;
    bool counting_up() const;
    bool clocked_by_time() const;
    uint32_t clock_hz() const;
    uint64_t counts_between(Ticks from, Ticks to) const;
    Ticks time_of_count(uint64_t k) const;
    uint64_t counts_to_wrap() const;
    bool preload_pending() const;
    bool oc_preload(int ch) const;
    unsigned oc_mode(int ch) const;
    bool is_capture(int ch) const;
    void update_event(bool from_ug);
    void sync();
    void fold();
    void update_irq();
    void schedule();
    void settle();
    void on_input(int ch, bool level);
    void update_outputs();
    uint32_t read_sr(uint32_t offset);
    uint32_t read_cnt(uint32_t offset);
    void write_cr1(uint32_t offset, uint32_t value);
    void write_smcr(uint32_t offset, uint32_t value);
    void write_sr(uint32_t offset, uint32_t value);
    void write_egr(uint32_t offset, uint32_t value);
    void write_cnt(uint32_t offset, uint32_t value);
    void write_arr(uint32_t offset, uint32_t value);
    void write_ccr(uint32_t offset, uint32_t value);

    int n_;
    std::array<uint32_t, 4> ccr_active_{};
    uint32_t arr_active_ = 0xFFFF, psc_active_ = 0, psc_count_ = 0;
    // The counter held cnt_at_epoch_ at cnt_epoch_ (a counter clock edge when counting by time).
    Ticks cnt_epoch_ = 0;
    uint32_t cnt_at_epoch_ = 0;
    EventQueue::Id wrap_event_ = 0;
    std::array<PinId, 4> pins_{};
    std::array<uint16_t, 7> in_use_{};
};

class Usart : public Peripheral {
  public:
    Usart(Board& b, int n);
    const char* name() const override;
    std::string why_stuck(uint32_t offset, uint32_t value) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;
    void reset() override;
    struct Byte {
        Ticks at;  // when its start bit began
        uint8_t value;
    };
    // Keeping every byte sent (16 B each) is opt-in: a long run has on_byte listeners and
    // keeps nothing. From the moment it is switched on, every byte put on the transmit line
    // (kept across system resets); sent() and text() throw std::logic_error when it is off.
    void record(bool on) { record_ = on; }
    const std::vector<Byte>& sent() const;
    std::string text() const;
    void clear_sent() { sent_.clear(); }
    double baud() const;  // from BRR and the port's clock; 0 when not set up
    void on_byte(std::function<void(const Byte&)> fn) { listeners_.push_back(std::move(fn)); }
    void remap();
    void check_pins();
    uint16_t pins_in_use(int port) const { return in_use_[port]; }

  private:
    PinId tx_pin() const;
    uint32_t read_sr(uint32_t offset);
    uint32_t read_dr(uint32_t offset);
    void write_sr(uint32_t offset, uint32_t value);
    void write_dr(uint32_t offset, uint32_t value);
    void write_cr1(uint32_t offset, uint32_t value);
    uint32_t pclk_hz() const;
    Ticks frame_ticks() const;
    void start_byte(uint8_t value);
    void end_byte();
    void update_tx_line();
    int n_;
    Ticks tx_busy_until_ = 0;  // end of the frame in the shift register
    bool shifting_ = false, tdr_full_ = false;
    uint8_t tdr_ = 0;
    EventQueue::Id end_event_ = 0;
    unsigned polls_ = 0;
    bool record_ = false;
    std::vector<Byte> sent_;
    std::vector<std::function<void(const Byte&)>> listeners_;
    PinId tx_{PA, 9};
    std::array<uint16_t, 7> in_use_{};
};

class Adc : public Peripheral {
  public:
    explicit Adc(Board& b);
    const char* name() const override { return "ADC1"; }
    uint32_t read(uint32_t offset, unsigned size) override;
    std::string why_stuck(uint32_t offset, uint32_t value) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;
    void reset() override;
    // Voltage on an analogue input channel (0..17), read at each conversion.
    void set_input(int channel, std::function<double()> volts);
    static constexpr double kVref = 3.3;
    // Powered (ADON) with its bus clock on: its clock must then keep within its limit.
    bool powered() const;

    // Conversion result of an input voltage: 12 bits, rounded, clamped to 0..4095.
    static uint16_t code_of(double volts);

  private:
    uint32_t adc_clock_hz() const;
    Ticks after_half_clocks(uint64_t halves) const;
    void settle();
    void start_conversion();
    void end_conversion();
    void update_irq();
    void hint(Ticks when);
    uint32_t read_sr(uint32_t offset);
    uint32_t read_cr2(uint32_t offset);
    uint32_t read_dr(uint32_t offset);
    void write_sr(uint32_t offset, uint32_t value);
    void write_cr2(uint32_t offset, uint32_t value);
    std::array<std::function<double()>, 18> inputs_{};
    Ticks cal_done_at_ = 0, rstcal_done_at_ = 0, eoc_at_ = kNever;
    std::array<EventQueue::Id, 2> events_{};  // end of sampling, end of conversion
    uint16_t sample_ = 0;
    unsigned polls_ = 0;
};

// Board members the time charge's whole delay calls, inline where the models are known.
inline unsigned Board::depth() const {
    uint64_t m = nvic_->active_mask();
    if (m == 0) return 0;
    if ((m & (m - 1)) == 0) return 1;
    unsigned n = 0;
    for (; m != 0 && n < 7; m &= m - 1) ++n;
    return n;
}

inline Ticks Board::quiet_limit() const {
    if (poll_until_ != kNever || write_log_) return 0;
    // As dispatch decides without taking anything.
    if (!primask_) {
        const uint64_t cand = nvic_->takeable_mask();
        if (cand && (cand != refused_.takeable || nvic_->active_mask() != refused_.active ||
                     nvic_->priority_changes() != refused_.priorities))
            return 0;
    }
    const Ticks next = events_.next_time_bound();
    return in_run_ ? std::min(next, end_) : next;
}

inline bool Board::quiet_until(Ticks t) const {
    return t < quiet_limit();
}

inline void Board::waited(Ticks end, unsigned reads, unsigned writes, uint32_t last_addr,
                          uint32_t last_value, Ticks last_read, Ticks holds_until) {
    now_ = end;
    stats_.reads += reads;
    stats_.writes += writes;
    // The last read started the busy-wait count again; the writes after it ended it.
    poll_left(last_addr, last_value, last_read, 0);
    if (holds_until != kNever) holds_until_ = holds_until;
}

// A busy-wait on a value the model says cannot change jumps from event to event (nothing
// else can change it) once it is clearly a loop, and ends the run after kHangTime. A model that
// foresees the change gives a poll hint instead, which starts the count again. The common
// case, a read that starts the count again, inline; a repeated read out of line.
inline void Board::note_poll(uint32_t addr, uint32_t value, bool hinted) {
    Poll& p = polls_[depth()];
    if (hinted || p.reads == 0 || p.addr != addr || p.value != value) [[likely]] {
        p.addr = addr;
        p.value = value;
        p.since = now_;
        p.reads = hinted ? 0 : 1;
        p.asked = false;
        return;
    }
    note_repeated_read(p, addr, value);
}

inline void Board::check_end() {
    if (in_run_ && now_ >= end_) throw RunEnd{"end of run", false};
}

inline void Board::after_access() {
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

inline Board::BusyWait Board::busy_wait() const {
    const Poll& p = polls_[depth()];
    return {p.addr, p.value, p.since, p.reads, holds_until_};
}

inline void Board::poll_written() {
    polls_[depth()].reads = 0;
}

inline void Board::poll_left(uint32_t addr, uint32_t value, Ticks since, unsigned reads) {
    Poll& p = polls_[depth()];
    p.addr = addr;
    p.value = value;
    p.since = since;
    p.reads = reads;
    p.asked = false;
}

inline void Board::note_read(uint32_t addr, uint32_t value) {
    note_poll(addr, value, poll_until_ != kNever);
}

// A firmware register access once `charge`, what moves time on before it, has run: the bus
// access, the busy-wait detector, time and interrupts after it.
template <class Charge>
inline uint32_t Board::charged_read(uint32_t addr, unsigned size, Charge&& charge) {
    ++stats_.reads;
    charge();
    uint32_t v = addr - kSysTickBase < 0x10 && !(addr & 3) && size == 4 && systick_direct_
                     ? systick_->word_read(addr - kSysTickBase)
                     : read(addr, size);
    note_poll(addr, v, poll_until_ != kNever);
    after_access();
    return v;
}

template <class Charge>
inline void Board::charged_write(uint32_t addr, uint32_t value, unsigned size, Charge&& charge) {
    ++stats_.writes;
    charge();
    if (write_log_) write_log_->push_back({addr, value, size});
    polls_[depth()].reads = 0;
    if (addr - kSysTickBase < 0x0C && !(addr & 3) && size == 4 && systick_direct_)
        systick_->word_write(addr - kSysTickBase, value);
    else
        write(addr, value, size);
    after_access();
}

}  // namespace vardo::sim

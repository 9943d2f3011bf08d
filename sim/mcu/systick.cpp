// SysTick (Cortex-M3): a 24-bit down-counter clocked from HCLK or HCLK/8. The count is
// computed from virtual time when read; nothing runs while it counts.
#include "sim/mcu/peripherals.h"

#include <bit>

namespace vardo::sim {

namespace {
constexpr uint32_t kEnable = 1u << 0, kTickint = 1u << 1, kClksource = 1u << 2,
                   kCountflag = 1u << 16;
// CALIB: TENMS = 9000 (1 ms at HCLK/8 = 9 MHz, as ST programs it), SKEW set since that is
// not the 10 ms the field is named for, NOREF clear (the HCLK/8 reference exists).
constexpr uint32_t kCalib = 0x40000000u | 9000u;
constexpr uint32_t kCtrl = 0x00, kLoad = 0x04;

}  // namespace

SysTickTimer::SysTickTimer(Board& b) : Peripheral(b) {
    declare(Width::WordOnly, {ClockGate::Always, 0},
            {{kCtrl, "CTRL", kReadWrite, 0, 7, reads<&SysTickTimer::read_ctrl>,
              writes<&SysTickTimer::write_ctrl>},
             {kLoad, "LOAD", kReadWrite, 0, kLoadMask, nullptr, writes<&SysTickTimer::write_load>},
             {0x08, "VAL", kReadWrite, 0, 0, reads<&SysTickTimer::read_val>,
              writes<&SysTickTimer::write_val>},
             {0x0C, "CALIB", kRead, kCalib}});
}

void SysTickTimer::reset() {
    reset_registers();
    val_ = 0;
    started_ = 0;
    val_at_start_ = 0;
    countflag_ = false;
    next_flag_at_ = kNever;
    polls_ = 0;
}

uint32_t SysTickTimer::clock_hz() const {
    uint32_t hclk = b_.rcc().clocks().hclk;
    return (reg(kCtrl) & kClksource) ? hclk : hclk / 8;
}

bool SysTickTimer::running() const {
    return reg(kCtrl) & kEnable;
}

// The counter clock in ticks, when it divides the time base evenly (every clock set-up of
// this chip at 72 MHz does), as a shift where it is a power of two; worked out again only
// when the clock changes. The counter is read millions of times a simulated second.
const SysTickTimer::ClockStep& SysTickTimer::step() const {
    uint32_t f = clock_hz();
    if (f != step_.hz) {
        step_ = {f, 0, -1};
        if (f != 0 && kTicksPerSecond % f == 0) {
            step_.ticks = kTicksPerSecond / f;
            if (std::has_single_bit(step_.ticks)) step_.shift = std::countr_zero(step_.ticks);
        }
    }
    return step_;
}

uint64_t SysTickTimer::clocks_since_start(Ticks t) const {
    if (t <= started_) return 0;
    return clocks_since_start(t, step());
}

uint64_t SysTickTimer::clocks_since_start(Ticks t, const ClockStep& s) const {
    if (t <= started_) return 0;
    if (s.shift >= 0) return (t - started_) >> s.shift;
    if (s.ticks) return (t - started_) / s.ticks;
    unsigned __int128 n = static_cast<unsigned __int128>(t - started_) * s.hz;
    return static_cast<uint64_t>(n / kTicksPerSecond);
}

Ticks SysTickTimer::time_of_clock(uint64_t n) const {
    if (n == UINT64_MAX) return kNever;  // a count that never comes
    return time_of_clock(n, step());
}

Ticks SysTickTimer::time_of_clock(uint64_t n, const ClockStep& s) const {
    if (n == UINT64_MAX) return kNever;  // a count that never comes
    if (s.ticks) return started_ + n * s.ticks;
    if (s.hz == 0) return kNever;  // no clock: the count never moves
    unsigned __int128 t = static_cast<unsigned __int128>(n) * kTicksPerSecond;
    return started_ + static_cast<Ticks>((t + s.hz - 1) / s.hz);
}

// Counter value after n counter clocks from the epoch: down to 0, then LOAD on the next clock,
// then down again.
uint32_t SysTickTimer::value_after(uint64_t n) const {
    if (n <= val_at_start_) return val_at_start_ - static_cast<uint32_t>(n);
    if (reg(kLoad) == 0) return 0;  // a zero reload stops the counter at 0
    uint64_t m = n - val_at_start_ - 1;
    if (m > reg(kLoad)) m %= uint64_t{reg(kLoad)} + 1;
    return reg(kLoad) - static_cast<uint32_t>(m);
}

// Counter clock (from the epoch) of the first 1 -> 0 transition after clock n.
uint64_t SysTickTimer::next_zero_after(uint64_t n) const {
    if (val_at_start_ > 0 && n < val_at_start_) return val_at_start_;
    if (reg(kLoad) == 0) return UINT64_MAX;
    // Zeros (by reload) at val_at_start_ + 1 + load + k * (load + 1).
    uint64_t first = uint64_t{val_at_start_} + 1 + reg(kLoad), period = uint64_t{reg(kLoad)} + 1;
    if (n < first) return first;
    if (n - first < period) return first + period;
    return first + ((n - first) / period + 1) * period;
}

// Folds elapsed time into VAL and COUNTFLAG and starts a new epoch now.
void SysTickTimer::catch_up() {
    Ticks now = b_.now();
    if (!running()) {
        started_ = now;
        val_at_start_ = val_;
        next_flag_at_ = kNever;
        return;
    }
    // The counter clock, worked out once: nothing changes it within the catch-up.
    const ClockStep s = step();
    if (now >= next_flag_at_) countflag_ = true;
    // Rebase on the last counter clock edge so the counter keeps its phase.
    uint64_t n = clocks_since_start(now, s);
    val_ = value_after(n);
    started_ = time_of_clock(n, s);
    val_at_start_ = val_;
    next_flag_at_ = time_of_clock(next_zero_after(0), s);
}

std::string SysTickTimer::why_stuck(uint32_t offset, uint32_t) {
    if (offset != 0x00 && offset != 0x08) return {};
    if (!running()) return "the counter is off (CTRL ENABLE, bit 0, is 0): COUNTFLAG never sets";
    if (reg(kLoad) == 0 && next_flag_at_ == kNever)
        return "LOAD is 0, which stops the counter: COUNTFLAG (bit 16) never sets";
    return {};
}

uint32_t SysTickTimer::read_ctrl(uint32_t) {
    bool flag = countflag_ || b_.now() >= next_flag_at_;
    uint32_t v = (reg(kCtrl) & 7) | (flag ? kCountflag : 0);
    if (flag) {
        // Reading CTRL clears COUNTFLAG.
        countflag_ = false;
        uint64_t n = clocks_since_start(b_.now());
        next_flag_at_ = running() ? time_of_clock(next_zero_after(n)) : kNever;
        polls_ = 0;
    } else if (running() && next_flag_at_ != kNever) {
        // A loop polling the flag jumps to it; a lone read (a read-modify-write that stops
        // the counter) does not move time.
        b_.holds_until(next_flag_at_);
        if (polls_++ > 0) b_.poll_hint(next_flag_at_);
    }
    return v;
}

uint32_t SysTickTimer::read_val(uint32_t) {
    if (!running()) return val_;
    return value_after(clocks_since_start(b_.now()));
}

void SysTickTimer::write(uint32_t offset, uint32_t value, unsigned) {
    polls_ = 0;
    if (offset < 4 * kMaxRegs) write_register(offset, value);
}

void SysTickTimer::write_ctrl(uint32_t offset, uint32_t value) {
    catch_up();
    if ((value & kTickint) && (value & kEnable)) {
        throw SimFault("SysTick interrupt not supported");
    }
    store(offset, value);
    catch_up();
}

// LOAD takes effect at the next reload: the count in progress goes on.
void SysTickTimer::write_load(uint32_t offset, uint32_t value) {
    catch_up();
    store(offset, value);
    catch_up();
}

// Any write clears the counter and COUNTFLAG; LOAD comes in on the next clock.
void SysTickTimer::write_val(uint32_t, uint32_t) {
    catch_up();
    val_ = val_at_start_ = 0;
    countflag_ = false;
    started_ = b_.now();
    next_flag_at_ = running() ? time_of_clock(next_zero_after(0)) : kNever;
}

}  // namespace vardo::sim

// General-purpose timers TIM2/3/4: a 16-bit counter with prescaler, auto-reload, four
// compare channels and encoder mode. In internal-clock mode the count is computed from
// virtual time when someone looks; an event is scheduled only for the next update when an
// update interrupt is enabled or a preloaded value waits for it. In encoder mode the count
// follows edges on the channel 1 and 2 pins. The inputs' digital filter (IC1F/IC2F) is not
// modelled: the lines this board feeds in are clean.
#include <cstdio>

#include "sim/mcu/peripherals.h"

namespace vardo::sim {

namespace {

constexpr uint32_t kCr1 = 0x00, kSmcr = 0x08, kDier = 0x0C, kSr = 0x10, kEgr = 0x14, kCcmr1 = 0x18,
                   kCcmr2 = 0x1C, kCcer = 0x20, kCnt = 0x24, kPsc = 0x28, kArr = 0x2C, kCcr1 = 0x34;
constexpr uint32_t kCen = 1u << 0, kUdis = 1u << 1, kUrs = 1u << 2, kOpm = 1u << 3, kDir = 1u << 4,
                   kCms = 3u << 5, kArpe = 1u << 7;
constexpr uint32_t kUif = 1u << 0, kTif = 1u << 6;
constexpr uint32_t kSrFlags = 0x1E5F;  // UIF, CC1IF..CC4IF, TIF, CC1OF..CC4OF
constexpr uint32_t kIrqFlags = 0x5F;   // flags that have an interrupt enable in DIER
// Offset of a channel's compare register (1..4).
constexpr uint32_t ccr(int ch) {
    return kCcr1 + 4 * static_cast<uint32_t>(ch - 1);
}
}  // namespace

Timer::Timer(Board& b, int n) : Peripheral(b), n_(n) {
    // TIM2..4 have no repetition counter and no break and dead-time register.
    declare(Width::HalfOrWord, {ClockGate::Apb1, n - 2},
            {{kCr1, "CR1", kReadWrite, 0, 0x3FF, nullptr, writes<&Timer::write_cr1>},
             {0x04, "CR2", kReadWrite, 0, 0xF8},
             {kSmcr, "SMCR", kReadWrite, 0, 0xFFF7, nullptr, writes<&Timer::write_smcr>},
             {kDier, "DIER", kReadWrite, 0, 0x5F5F},
             {kSr, "SR", kReadWrite, 0, 0, reads<&Timer::read_sr>, writes<&Timer::write_sr>},
             {kEgr, "EGR", kWrite, 0, 0, nullptr, writes<&Timer::write_egr>},
             {kCcmr1, "CCMR1", kReadWrite, 0, 0xFFFF},
             {kCcmr2, "CCMR2", kReadWrite, 0, 0xFFFF},
             {kCcer, "CCER", kReadWrite, 0, 0x3333},
             {kCnt, "CNT", kReadWrite, 0, 0, reads<&Timer::read_cnt>, writes<&Timer::write_cnt>},
             {kPsc, "PSC", kReadWrite, 0, 0xFFFF},  // takes effect at the next update
             {kArr, "ARR", kReadWrite, 0xFFFF, 0xFFFF, nullptr, writes<&Timer::write_arr>},
             {kCcr1, "CCR1", kReadWrite, 0, 0xFFFF, nullptr, writes<&Timer::write_ccr>},
             {0x38, "CCR2", kReadWrite, 0, 0xFFFF, nullptr, writes<&Timer::write_ccr>},
             {0x3C, "CCR3", kReadWrite, 0, 0xFFFF, nullptr, writes<&Timer::write_ccr>},
             {0x40, "CCR4", kReadWrite, 0, 0xFFFF, nullptr, writes<&Timer::write_ccr>},
             {0x48, "DCR", kReadWrite, 0, 0x1F1F},
             {0x4C, "DMAR", kReadWrite, 0, 0xFFFF}});
    // The inputs listen on every pin a remap can give them and follow the one in use.
    for (int ch = 1; ch <= 2; ++ch) {
        for (PinId pin : Afio::timer_pin_choices(n_, ch)) {
            b_.pins().listen(pin, [this, ch](PinId p, bool level) {
                if (p == pins_[ch - 1]) on_input(ch, level);
            });
        }
    }
    for (int ch = 1; ch <= 4; ++ch) {
        pins_[ch - 1] = b_.afio().timer_pin(n_, ch);
        b_.gpio(pins_[ch - 1].port).set_af_probe(pins_[ch - 1].pin, [this, ch] {
            return output_level(ch);
        });
        b_.gpio(pins_[ch - 1].port).set_af_duty(pins_[ch - 1].pin, [this, ch] { return duty(ch); });
    }
}

void Timer::remap() {
    for (int ch = 1; ch <= 4; ++ch) {
        PinId old = pins_[ch - 1], pin = b_.afio().timer_pin(n_, ch);
        if (old == pin) continue;
        b_.gpio(old.port).set_af_probe(old.pin, nullptr);
        b_.gpio(old.port).set_af_duty(old.pin, nullptr);
        b_.gpio(old.port).set_af_level(old.pin, false);
        pins_[ch - 1] = pin;
        b_.gpio(pin.port).set_af_probe(pin.pin, [this, ch] { return output_level(ch); });
        b_.gpio(pin.port).set_af_duty(pin.pin, [this, ch] { return duty(ch); });
    }
    update_outputs();
}

// A running channel needs its pin in a mode that connects it: an output (PWM or compare)
// an alternate-function output, an input (encoder or capture) a digital input.
void Timer::check_pins() {
    in_use_.fill(0);
    if (!(reg(kCr1) & kCen) || !b_.rcc().clock_on(gate())) return;
    for (int ch = 1; ch <= 4; ++ch) {
        bool enabled = (reg(kCcer) >> ((ch - 1) * 4)) & 1;
        bool input = (encoder_mode() && ch <= 2) || (is_capture(ch) && enabled);
        bool output = !input && !is_capture(ch) && enabled;
        if (!input && !output) continue;
        PinId pin = pins_[ch - 1];
        in_use_[pin.port] |= static_cast<uint16_t>(1u << pin.pin);
        const Gpio& port = b_.gpio(pin.port);
        char remap[64];
        std::snprintf(remap, sizeof remap, "AFIO_MAPR = 0x%08X", b_.afio().mapr());
        if (!pin_bonded(pin)) {
            throw SimFault(std::string("pin mode mismatch: ") + name() + " channel " +
                           std::to_string(ch) + " is on " + pin.name() + " (" + remap +
                           "), which the chip's 48-pin package does not have");
        }
        std::string debug = b_.afio().debug_function(pin);
        if (!debug.empty()) {
            throw SimFault(std::string("pin conflict: ") + name() + " channel " +
                           std::to_string(ch) + " is on " + pin.name() + " (" + remap +
                           "), but the debug port holds that pin as " + debug +
                           " (SWJ_CFG does not release it)");
        }
        bool fits = input ? port.is_digital_input(pin.pin) : port.is_af_output(pin.pin);
        if (fits) continue;
        throw SimFault(std::string("pin mode mismatch: ") + name() + " channel " +
                       std::to_string(ch) +
                       (input ? (encoder_mode() ? " (encoder input)" : " (input capture)")
                              : " (output, CCER CC" + std::to_string(ch) + "E)") +
                       " is on " + pin.name() + " (" + remap + "), but " + port.describe(pin.pin) +
                       (input ? ": an input needs the pin as a digital input"
                              : ": the output needs the pin as an alternate-function output"));
    }
}

const char* Timer::name() const {
    return n_ == 2 ? "TIM2" : n_ == 3 ? "TIM3" : "TIM4";
}

unsigned Timer::irq() const {
    return n_ == 2 ? 28 : n_ == 3 ? 29 : 30;
}

void Timer::reset() {
    if (wrap_event_) b_.events().cancel(wrap_event_);
    wrap_event_ = 0;
    reset_registers();
    ccr_active_.fill(0);
    arr_active_ = 0xFFFF;
    psc_active_ = 0;
    psc_count_ = 0;
    cnt_epoch_ = b_.now();
    cnt_at_epoch_ = 0;
    in_use_.fill(0);
    update_irq();
    update_outputs();
}

uint32_t Timer::sms() const {
    return reg(kSmcr) & 7;
}
bool Timer::encoder_mode() const {
    return sms() >= 1 && sms() <= 3;
}
bool Timer::counting_up() const {
    return !(reg(kCr1) & kDir);
}

// Internal clock: the counter advances with time.
bool Timer::clocked_by_time() const {
    return (reg(kCr1) & kCen) && sms() == 0 && arr_active_ != 0 && b_.rcc().clock_on(gate());
}

// Timer clock: APB1 doubled when APB1 is divided.
uint32_t Timer::clock_hz() const {
    return b_.rcc().clocks().timclk1;
}

uint64_t Timer::counts_between(Ticks from, Ticks to) const {
    if (to <= from) return 0;
    unsigned __int128 num = static_cast<unsigned __int128>(to - from) * clock_hz();
    return static_cast<uint64_t>(
        num / (static_cast<unsigned __int128>(kTicksPerSecond) * (psc_active_ + 1)));
}

Ticks Timer::time_of_count(uint64_t k) const {
    unsigned __int128 den = clock_hz();
    unsigned __int128 num = static_cast<unsigned __int128>(k) * kTicksPerSecond * (psc_active_ + 1);
    return cnt_epoch_ + static_cast<Ticks>((num + den - 1) / den);
}

// Counts from the epoch to the next overflow/underflow. Counting up past an ARR lowered
// below the count, the counter runs on to 0xFFFF and rolls over without an update.
uint64_t Timer::counts_to_wrap() const {
    if (!counting_up()) return uint64_t{cnt_at_epoch_} + 1;
    if (cnt_at_epoch_ <= arr_active_) return uint64_t{arr_active_} - cnt_at_epoch_ + 1;
    return 0x10000u - cnt_at_epoch_;
}

bool Timer::preload_pending() const {
    if (psc_active_ != reg(kPsc)) return true;
    if ((reg(kCr1) & kArpe) && arr_active_ != reg(kArr)) return true;
    for (int ch = 1; ch <= 4; ++ch) {
        if (oc_preload(ch) && ccr_active_[ch - 1] != reg(ccr(ch))) return true;
    }
    return false;
}

bool Timer::oc_preload(int ch) const {
    uint32_t ccmr = reg(ch <= 2 ? kCcmr1 : kCcmr2);
    return (ccmr >> (((ch - 1) & 1) * 8 + 3)) & 1;
}

unsigned Timer::oc_mode(int ch) const {
    uint32_t ccmr = reg(ch <= 2 ? kCcmr1 : kCcmr2);
    return (ccmr >> (((ch - 1) & 1) * 8 + 4)) & 7;
}

bool Timer::is_capture(int ch) const {
    uint32_t ccmr = reg(ch <= 2 ? kCcmr1 : kCcmr2);
    return (ccmr >> (((ch - 1) & 1) * 8)) & 3;
}

// Update event: shadow registers take their preloaded values; UIF unless the source is UG
// with URS set.
void Timer::update_event(bool from_ug) {
    if (reg(kCr1) & kUdis) return;
    psc_active_ = reg(kPsc);
    arr_active_ = reg(kArr);
    for (int ch = 1; ch <= 4; ++ch) ccr_active_[ch - 1] = reg(ccr(ch));
    psc_count_ = 0;
    if (!(from_ug && (reg(kCr1) & kUrs))) reg(kSr) |= kUif;
}

// Brings the counter, flags and shadow registers up to now.
void Timer::sync() {
    Ticks now = b_.now();
    for (int guard = 0; guard < 8 && clocked_by_time(); ++guard) {
        uint64_t k = counts_to_wrap();
        Ticks at = time_of_count(k);
        if (at > now) return;
        cnt_epoch_ = at;
        if (!counting_up() || cnt_at_epoch_ <= arr_active_) {
            update_event(false);
            if (reg(kCr1) & kOpm) reg(kCr1) &= ~kCen;  // one-pulse: stop at the update
        }
        cnt_at_epoch_ = counting_up() ? 0 : arr_active_;
        bool same_next = (reg(kCr1) & kUdis) || !preload_pending();
        if (same_next && !(reg(kCr1) & kOpm) && clocked_by_time()) {
            // Nothing changes from one period to the next: skip whole periods at once.
            uint64_t period = uint64_t{arr_active_} + 1;
            uint64_t whole = counts_between(cnt_epoch_, now) / period;
            if (whole > 0) cnt_epoch_ = time_of_count(whole * period);
        }
    }
}

// Moves the epoch to the last counter edge at or before now (phase kept).
void Timer::fold() {
    sync();
    if (!clocked_by_time()) {
        cnt_epoch_ = b_.now();
        return;
    }
    uint64_t k = counts_between(cnt_epoch_, b_.now());
    Ticks at = time_of_count(k);
    cnt_at_epoch_ = counting_up() ? cnt_at_epoch_ + static_cast<uint32_t>(k)
                                  : cnt_at_epoch_ - static_cast<uint32_t>(k);
    cnt_at_epoch_ &= 0xFFFF;
    cnt_epoch_ = at;
}

uint16_t Timer::counter() const {
    const_cast<Timer*>(this)->fold();
    return static_cast<uint16_t>(cnt_at_epoch_);
}

void Timer::update_irq() {
    b_.set_irq_line(irq(), reg(kSr) & reg(kDier) & kIrqFlags);
}

// Next update as an event only when something waits for it.
void Timer::schedule() {
    if (wrap_event_) b_.events().cancel(wrap_event_);
    wrap_event_ = 0;
    if (!clocked_by_time()) return;
    bool irq_waits = (reg(kDier) & kUif) && !(reg(kSr) & kUif);
    if (!irq_waits && !preload_pending()) return;
    Ticks at = time_of_count(counts_to_wrap());
    wrap_event_ = b_.events().schedule(
        at,
        [this] {
            wrap_event_ = 0;
            sync();
            update_irq();
            update_outputs();
            schedule();
        },
        Owner::Mcu);
}

// After any change: flags to the NVIC, levels to the pins, the next event.
void Timer::settle() {
    update_irq();
    update_outputs();
    schedule();
}

// Encoder interface: each edge of TI1 or TI2 (after CCxP polarity) counts up or down by the
// other input's level (RM0008 encoder counting table).
void Timer::on_input(int ch, bool level) {
    if (!encoder_mode() || !(reg(kCr1) & kCen) || !b_.rcc().clock_on(gate())) return;
    unsigned mode = sms();
    if ((mode == 1 && ch != 2) || (mode == 2 && ch != 1)) return;
    int other = ch == 1 ? 2 : 1;
    bool pol = (reg(kCcer) >> ((ch - 1) * 4 + 1)) & 1;
    bool other_pol = (reg(kCcer) >> ((other - 1) * 4 + 1)) & 1;
    bool rising = level != pol;
    bool other_high = b_.pins().level(pins_[other - 1]) != other_pol;
    bool up = ch == 1 ? (rising != other_high) : (rising == other_high);
    reg(kCr1) = up ? (reg(kCr1) & ~kDir) : (reg(kCr1) | kDir);
    if (psc_count_ < psc_active_) {
        ++psc_count_;
        return;
    }
    psc_count_ = 0;
    uint32_t cnt = cnt_at_epoch_;
    bool wrapped = false;
    if (up) {
        wrapped = cnt == arr_active_;
        cnt = wrapped ? 0 : (cnt + 1) & 0xFFFF;
    } else {
        wrapped = cnt == 0;
        cnt = wrapped ? arr_active_ : cnt - 1;
    }
    cnt_at_epoch_ = cnt;
    cnt_epoch_ = b_.now();
    if (wrapped) update_event(false);
    settle();
}

std::string Timer::why_stuck(uint32_t, uint32_t) {
    return clock_off_reason(b_, gate());
}

uint32_t Timer::read(uint32_t offset, unsigned) {
    if (!clocked() || offset >= 4 * kMaxRegs) return 0;
    sync();
    return read_register(offset);
}

uint32_t Timer::read_sr(uint32_t) {
    update_irq();
    return reg(kSr);
}

uint32_t Timer::read_cnt(uint32_t) {
    return counter();
}

void Timer::write(uint32_t offset, uint32_t value, unsigned) {
    if (!clocked() || offset >= 4 * kMaxRegs) return;
    fold();
    bool was_clocked = clocked_by_time();
    write_register(offset, value);
    // A counter that starts (or restarts) now counts from now; otherwise the epoch stays
    // on the last counter edge, keeping its phase.
    if (!was_clocked || offset == kCnt || (offset == kEgr && (value & 1))) cnt_epoch_ = b_.now();
    settle();
    if (offset == kCr1 || offset == kSmcr || offset == kCcmr1 || offset == kCcmr2 ||
        offset == kCcer)
        check_pins();
}

void Timer::write_cr1(uint32_t offset, uint32_t value) {
    uint32_t next = value & 0x3FF;
    if (encoder_mode()) next = (next & ~kDir) | (reg(kCr1) & kDir);  // DIR read-only
    store(offset, next);
    if ((next & kCen) && (next & kCms) && sms() == 0) {
        throw SimFault(std::string(name()) + ": centre-aligned counting is not modelled");
    }
}

void Timer::write_smcr(uint32_t offset, uint32_t value) {
    store(offset, value);
    if (sms() >= 4) {
        throw SimFault(std::string(name()) + ": slave mode " + std::to_string(sms()) +
                       " is not modelled");
    }
}

void Timer::write_sr(uint32_t, uint32_t value) {
    reg(kSr) &= value | ~kSrFlags;  // writing 0 clears a flag
}

void Timer::write_egr(uint32_t, uint32_t value) {
    if (value & 1) {
        // UG: counter and prescaler restart, shadow registers load.
        cnt_at_epoch_ = counting_up() ? 0 : reg(kArr);
        psc_count_ = 0;
        update_event(true);
        if (!counting_up()) cnt_at_epoch_ = arr_active_;
    }
    reg(kSr) |= value & 0x1E;  // CCxG set CCxIF
    reg(kSr) |= value & kTif;  // TG sets TIF
}

void Timer::write_cnt(uint32_t, uint32_t value) {
    cnt_at_epoch_ = value & 0xFFFF;
}

void Timer::write_arr(uint32_t offset, uint32_t value) {
    store(offset, value);
    if (!(reg(kCr1) & kArpe)) arr_active_ = reg(kArr);
}

void Timer::write_ccr(uint32_t offset, uint32_t value) {
    int ch = static_cast<int>((offset - kCcr1) / 4) + 1;
    if (is_capture(ch)) return;  // a capture register is read-only
    store(offset, value);
    if (!oc_preload(ch)) ccr_active_[ch - 1] = reg(offset);
}

uint32_t Timer::active_ccr(int ch) const {
    return ccr_active_[ch - 1];
}

// Output level of a channel as the pin carries it, at this instant.
bool Timer::output_level(int ch) const {
    if (!((reg(kCcer) >> ((ch - 1) * 4)) & 1)) return false;
    bool pol = (reg(kCcer) >> ((ch - 1) * 4 + 1)) & 1;
    unsigned mode = oc_mode(ch);
    bool ref = false;
    uint32_t cnt = counter(), ccr = ccr_active_[ch - 1];
    switch (mode) {
        case 4:
            ref = false;
            break;  // forced inactive
        case 5:
            ref = true;
            break;  // forced active
        case 6:
            ref = counting_up() ? cnt < ccr : cnt <= ccr;
            break;  // PWM 1
        case 7:
            ref = counting_up() ? cnt >= ccr : cnt > ccr;
            break;  // PWM 2
        default:
            ref = false;
            break;
    }
    return ref != pol;
}

double Timer::duty(int ch) const {
    if (ch < 1 || ch > 4) return 0;
    const_cast<Timer*>(this)->sync();
    if (!((reg(kCcer) >> ((ch - 1) * 4)) & 1)) return 0;
    if (!(reg(kCr1) & kCen) || !b_.rcc().clock_on(gate())) return 0;
    bool pol = (reg(kCcer) >> ((ch - 1) * 4 + 1)) & 1;
    double period = static_cast<double>(arr_active_) + 1;
    double ccr = static_cast<double>(ccr_active_[ch - 1]);
    double d;
    switch (oc_mode(ch)) {
        case 4:
            d = 0;
            break;
        case 5:
            d = 1;
            break;
        case 6:
            d = std::min(ccr, period) / period;
            break;
        case 7:
            d = 1 - std::min(ccr, period) / period;
            break;
        default:
            return 0;
    }
    return pol ? 1 - d : d;
}

// The pins' nets carry the channel's envelope: high while the PWM has any active time in a
// period (or a forced-active output), low otherwise. Edges inside a period are not put on the
// nets; GPIO input reads of an alternate-function pin see the exact level (set_af_probe).
void Timer::update_outputs() {
    for (int ch = 1; ch <= 4; ++ch) {
        PinId pin = pins_[ch - 1];
        b_.gpio(pin.port).set_af_level(pin.pin, duty(ch) > 0);
    }
}

}  // namespace vardo::sim

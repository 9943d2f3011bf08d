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
enum Reg {
    kCr1 = 0,
    kCr2,
    kSmcr,
    kDier,
    kSr,
    kEgr,
    kCcmr1,
    kCcmr2,
    kCcer,
    kCnt,
    kPsc,
    kArr,
    kRcr,
    kCcr1,
    kCcr2,
    kCcr3,
    kCcr4,
    kBdtr,
    kDcr,
    kDmar
};
constexpr uint32_t kCen = 1u << 0, kUdis = 1u << 1, kUrs = 1u << 2, kOpm = 1u << 3, kDir = 1u << 4,
                   kCms = 3u << 5, kArpe = 1u << 7;
constexpr uint32_t kUif = 1u << 0, kTif = 1u << 6;
constexpr uint32_t kSrFlags = 0x1E5F;  // UIF, CC1IF..CC4IF, TIF, CC1OF..CC4OF
constexpr uint32_t kIrqFlags = 0x5F;   // flags that have an interrupt enable in DIER
}  // namespace

Timer::Timer(Board& b, int n) : b_(b), n_(n) {
    // TIM2..4 have no repetition counter and no break and dead-time register.
    declare(Width::HalfOrWord, {{0x00, "CR1", kReadWrite},
                                {0x04, "CR2", kReadWrite},
                                {0x08, "SMCR", kReadWrite},
                                {0x0C, "DIER", kReadWrite},
                                {0x10, "SR", kReadWrite},
                                {0x14, "EGR", kWrite},
                                {0x18, "CCMR1", kReadWrite},
                                {0x1C, "CCMR2", kReadWrite},
                                {0x20, "CCER", kReadWrite},
                                {0x24, "CNT", kReadWrite},
                                {0x28, "PSC", kReadWrite},
                                {0x2C, "ARR", kReadWrite},
                                {0x34, "CCR1", kReadWrite},
                                {0x38, "CCR2", kReadWrite},
                                {0x3C, "CCR3", kReadWrite},
                                {0x40, "CCR4", kReadWrite},
                                {0x48, "DCR", kReadWrite},
                                {0x4C, "DMAR", kReadWrite}});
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
    if (!(r_[kCr1] & kCen) || !b_.rcc().clock_on(gate())) return;
    for (int ch = 1; ch <= 4; ++ch) {
        bool enabled = (r_[kCcer] >> ((ch - 1) * 4)) & 1;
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

ClockGate Timer::gate() const {
    return {ClockGate::Apb1, n_ - 2};
}

void Timer::reset() {
    if (wrap_event_) b_.events().cancel(wrap_event_);
    wrap_event_ = 0;
    r_.fill(0);
    r_[kArr] = 0xFFFF;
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
    return r_[kSmcr] & 7;
}
bool Timer::encoder_mode() const {
    return sms() >= 1 && sms() <= 3;
}
bool Timer::counting_up() const {
    return !(r_[kCr1] & kDir);
}

// Internal clock: the counter advances with time.
bool Timer::clocked_by_time() const {
    return (r_[kCr1] & kCen) && sms() == 0 && arr_active_ != 0 && b_.rcc().clock_on(gate());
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
    if (psc_active_ != r_[kPsc]) return true;
    if ((r_[kCr1] & kArpe) && arr_active_ != r_[kArr]) return true;
    for (int ch = 1; ch <= 4; ++ch) {
        if (oc_preload(ch) && ccr_active_[ch - 1] != r_[kCcr1 + ch - 1]) return true;
    }
    return false;
}

bool Timer::oc_preload(int ch) const {
    uint32_t ccmr = r_[ch <= 2 ? kCcmr1 : kCcmr2];
    return (ccmr >> (((ch - 1) & 1) * 8 + 3)) & 1;
}

unsigned Timer::oc_mode(int ch) const {
    uint32_t ccmr = r_[ch <= 2 ? kCcmr1 : kCcmr2];
    return (ccmr >> (((ch - 1) & 1) * 8 + 4)) & 7;
}

bool Timer::is_capture(int ch) const {
    uint32_t ccmr = r_[ch <= 2 ? kCcmr1 : kCcmr2];
    return (ccmr >> (((ch - 1) & 1) * 8)) & 3;
}

// Update event: shadow registers take their preloaded values; UIF unless the source is UG
// with URS set.
void Timer::update_event(bool from_ug) {
    if (r_[kCr1] & kUdis) return;
    psc_active_ = r_[kPsc];
    arr_active_ = r_[kArr];
    for (int ch = 1; ch <= 4; ++ch) ccr_active_[ch - 1] = r_[kCcr1 + ch - 1];
    psc_count_ = 0;
    if (!(from_ug && (r_[kCr1] & kUrs))) r_[kSr] |= kUif;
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
            if (r_[kCr1] & kOpm) r_[kCr1] &= ~kCen;  // one-pulse: stop at the update
        }
        cnt_at_epoch_ = counting_up() ? 0 : arr_active_;
        bool same_next = (r_[kCr1] & kUdis) || !preload_pending();
        if (same_next && !(r_[kCr1] & kOpm) && clocked_by_time()) {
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
    b_.set_irq_line(irq(), r_[kSr] & r_[kDier] & kIrqFlags);
}

// Next update as an event only when something waits for it.
void Timer::schedule() {
    if (wrap_event_) b_.events().cancel(wrap_event_);
    wrap_event_ = 0;
    if (!clocked_by_time()) return;
    bool irq_waits = (r_[kDier] & kUif) && !(r_[kSr] & kUif);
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
    if (!encoder_mode() || !(r_[kCr1] & kCen) || !b_.rcc().clock_on(gate())) return;
    unsigned mode = sms();
    if ((mode == 1 && ch != 2) || (mode == 2 && ch != 1)) return;
    int other = ch == 1 ? 2 : 1;
    bool pol = (r_[kCcer] >> ((ch - 1) * 4 + 1)) & 1;
    bool other_pol = (r_[kCcer] >> ((other - 1) * 4 + 1)) & 1;
    bool rising = level != pol;
    bool other_high = b_.pins().level(pins_[other - 1]) != other_pol;
    bool up = ch == 1 ? (rising != other_high) : (rising == other_high);
    r_[kCr1] = up ? (r_[kCr1] & ~kDir) : (r_[kCr1] | kDir);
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
    if (!b_.rcc().clock_on(gate()) || offset >= 0x50) return 0;
    sync();
    switch (offset / 4) {
        case kSr:
            update_irq();
            return r_[kSr];
        case kEgr:
            return 0;
        case kCnt:
            return counter();
        case kRcr:
        case kBdtr:
            return 0;  // advanced-timer registers: reserved here
        default:
            return r_[offset / 4];
    }
}

void Timer::write(uint32_t offset, uint32_t value, unsigned) {
    if (!b_.rcc().clock_on(gate()) || offset >= 0x50) return;
    fold();
    bool was_clocked = clocked_by_time();
    unsigned reg = offset / 4;
    switch (reg) {
        case kCr1: {
            uint32_t next = value & 0x3FF;
            if (encoder_mode()) next = (next & ~kDir) | (r_[kCr1] & kDir);  // DIR read-only
            r_[kCr1] = next;
            if ((next & kCen) && (next & kCms) && sms() == 0) {
                throw SimFault(std::string(name()) + ": centre-aligned counting is not modelled");
            }
            break;
        }
        case kCr2:
            r_[kCr2] = value & 0xF8;
            break;
        case kSmcr:
            r_[kSmcr] = value & 0xFFF7;
            if (sms() >= 4) {
                throw SimFault(std::string(name()) + ": slave mode " + std::to_string(sms()) +
                               " is not modelled");
            }
            break;
        case kDier:
            r_[kDier] = value & 0x5F5F;
            break;
        case kSr:
            r_[kSr] &= value | ~kSrFlags;
            break;  // writing 0 clears a flag
        case kEgr:
            if (value & 1) {
                // UG: counter and prescaler restart, shadow registers load.
                cnt_at_epoch_ = counting_up() ? 0 : r_[kArr];
                psc_count_ = 0;
                update_event(true);
                if (!counting_up()) cnt_at_epoch_ = arr_active_;
            }
            r_[kSr] |= value & 0x1E;  // CCxG set CCxIF
            r_[kSr] |= value & kTif;  // TG sets TIF
            break;
        case kCcmr1:
        case kCcmr2:
            r_[reg] = value & 0xFFFF;
            break;
        case kCcer:
            r_[kCcer] = value & 0x3333;
            break;
        case kCnt:
            cnt_at_epoch_ = value & 0xFFFF;
            break;
        case kPsc:
            r_[kPsc] = value & 0xFFFF;
            break;  // takes effect at the next update
        case kArr:
            r_[kArr] = value & 0xFFFF;
            if (!(r_[kCr1] & kArpe)) arr_active_ = r_[kArr];
            break;
        case kCcr1:
        case kCcr2:
        case kCcr3:
        case kCcr4: {
            int ch = static_cast<int>(reg - kCcr1) + 1;
            if (is_capture(ch)) break;  // a capture register is read-only
            r_[reg] = value & 0xFFFF;
            if (!oc_preload(ch)) ccr_active_[ch - 1] = r_[reg];
            break;
        }
        case kDcr:
            r_[kDcr] = value & 0x1F1F;
            break;
        case kDmar:
            r_[kDmar] = value & 0xFFFF;
            break;
        default:
            break;
    }
    // A counter that starts (or restarts) now counts from now; otherwise the epoch stays
    // on the last counter edge, keeping its phase.
    if (!was_clocked || reg == kCnt || (reg == kEgr && (value & 1))) cnt_epoch_ = b_.now();
    settle();
    if (reg == kCr1 || reg == kSmcr || reg == kCcmr1 || reg == kCcmr2 || reg == kCcer) check_pins();
}

uint32_t Timer::active_ccr(int ch) const {
    return ccr_active_[ch - 1];
}

// Output level of a channel as the pin carries it, at this instant.
bool Timer::output_level(int ch) const {
    if (!((r_[kCcer] >> ((ch - 1) * 4)) & 1)) return false;
    bool pol = (r_[kCcer] >> ((ch - 1) * 4 + 1)) & 1;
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
    if (!((r_[kCcer] >> ((ch - 1) * 4)) & 1)) return 0;
    if (!(r_[kCr1] & kCen) || !b_.rcc().clock_on(gate())) return 0;
    bool pol = (r_[kCcer] >> ((ch - 1) * 4 + 1)) & 1;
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

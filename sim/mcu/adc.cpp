// ADC1: calibration, single software-started conversions of the first channel of the regular
// sequence (also repeated in continuous mode), with the sampling and conversion times of the
// ADC clock. Scan mode, injected channels and the watchdog are not modelled.
#include <cmath>

#include "sim/mcu/peripherals.h"

namespace vardo::sim {

namespace {
enum Reg { kSr = 0, kCr1, kCr2, kSmpr1, kSmpr2, kHtr = 9, kLtr, kSqr1, kSqr2, kSqr3, kDr = 19 };
constexpr uint32_t kEoc = 1u << 1, kStrt = 1u << 4;
constexpr uint32_t kAdon = 1u << 0, kCont = 1u << 1, kCal = 1u << 2, kRstcal = 1u << 3,
                   kAlign = 1u << 11, kExttrig = 1u << 20, kSwstart = 1u << 22;
// Reset calibration takes a couple of ADC clocks; calibration 83 (RM0008 tCAL).
constexpr uint64_t kRstcalClocks = 2, kCalClocks = 83;
// Sample times in half ADC clocks, by SMPx code: 1.5, 7.5, 13.5, 28.5, 41.5, 55.5, 71.5, 239.5.
constexpr uint64_t kSampleHalves[8] = {3, 15, 27, 57, 83, 111, 143, 479};
constexpr uint64_t kConversionHalves = 25;  // 12.5 clocks of successive approximation
}  // namespace

Adc::Adc(Board& b) : Peripheral(b) {
    declare(Width::WordOnly, {ClockGate::Apb2, 9},
            {{0x00, "SR", kReadWrite},    {0x04, "CR1", kReadWrite},   {0x08, "CR2", kReadWrite},
             {0x0C, "SMPR1", kReadWrite}, {0x10, "SMPR2", kReadWrite}, {0x14, "JOFR1", kReadWrite},
             {0x18, "JOFR2", kReadWrite}, {0x1C, "JOFR3", kReadWrite}, {0x20, "JOFR4", kReadWrite},
             {0x24, "HTR", kReadWrite},   {0x28, "LTR", kReadWrite},   {0x2C, "SQR1", kReadWrite},
             {0x30, "SQR2", kReadWrite},  {0x34, "SQR3", kReadWrite},  {0x38, "JSQR", kReadWrite},
             {0x3C, "JDR1", kRead},       {0x40, "JDR2", kRead},       {0x44, "JDR3", kRead},
             {0x48, "JDR4", kRead},       {0x4C, "DR", kRead}});
}

void Adc::reset() {
    for (auto id : events_)
        if (id) b_.events().cancel(id);
    events_ = {};
    r_.fill(0);
    r_[kHtr] = 0xFFF;
    cal_done_at_ = rstcal_done_at_ = 0;
    eoc_at_ = kNever;
    polls_ = 0;
}

void Adc::set_input(int channel, std::function<double()> volts) {
    if (channel < 0 || channel >= static_cast<int>(inputs_.size())) {
        throw SimFault("ADC1 has no channel " + std::to_string(channel));
    }
    inputs_[channel] = std::move(volts);
}

bool Adc::powered() const {
    return (r_[kCr2] & kAdon) && b_.rcc().clock_on(gate());
}

uint32_t Adc::adc_clock_hz() const {
    return b_.rcc().clocks().adcclk;
}

Ticks Adc::after_half_clocks(uint64_t halves) const {
    unsigned __int128 num = static_cast<unsigned __int128>(halves) * kTicksPerSecond;
    uint64_t den = uint64_t{2} * adc_clock_hz();
    return b_.now() + static_cast<Ticks>((num + den - 1) / den);
}

// Calibration bits clear when their time has come.
void Adc::settle() {
    Ticks now = b_.now();
    if ((r_[kCr2] & kRstcal) && now >= rstcal_done_at_) r_[kCr2] &= ~kRstcal;
    if ((r_[kCr2] & kCal) && now >= cal_done_at_) r_[kCr2] &= ~kCal;
}

uint16_t Adc::code_of(double volts) {
    double code = std::nearbyint(volts / kVref * 4096.0);
    if (!(code > 0)) return 0;  // NaN too
    return code > 4095 ? 4095 : static_cast<uint16_t>(code);
}

void Adc::start_conversion() {
    r_[kCr2] &= ~kSwstart;  // cleared by hardware as the conversion starts
    r_[kSr] |= kStrt;
    int ch = static_cast<int>(r_[kSqr3] & 0x1F);
    if (ch > 17) ch = 17;
    // Channels 0..7 are PA0..PA7, 8 and 9 PB0 and PB1: the pin must be an analogue input.
    if (ch <= 9) {
        PinId pin = ch < 8 ? PinId{PA, ch} : PinId{PB, ch - 8};
        const Gpio& port = b_.gpio(pin.port);
        if (!port.is_analog(pin.pin)) {
            throw SimFault("pin mode mismatch: ADC1 converts channel " + std::to_string(ch) +
                           " on " + pin.name() + ", but " + port.describe(pin.pin) +
                           ": the pin must be an analogue input");
        }
    }
    uint32_t smpr = ch < 10 ? r_[kSmpr2] : r_[kSmpr1];
    uint64_t sample = kSampleHalves[(smpr >> ((ch % 10) * 3)) & 7];
    Ticks sampled_at = after_half_clocks(sample);
    eoc_at_ = after_half_clocks(sample + kConversionHalves);
    // The input is taken at the end of its sampling window.
    events_[0] = b_.events().schedule(
        sampled_at,
        [this, ch] {
            events_[0] = 0;
            sample_ = inputs_[ch] ? code_of(inputs_[ch]()) : 0;
        },
        Owner::Mcu);
    events_[1] = b_.events().schedule(
        eoc_at_, [this] { end_conversion(); }, Owner::Mcu);
}

void Adc::end_conversion() {
    events_[1] = 0;
    eoc_at_ = kNever;
    r_[kDr] = (r_[kCr2] & kAlign) ? (uint32_t{sample_} << 4) : sample_;
    r_[kSr] |= kEoc;
    update_irq();
    if ((r_[kCr2] & kCont) && (r_[kCr2] & kAdon)) start_conversion();
}

void Adc::update_irq() {
    // ADC1_2 global interrupt (18): end of conversion with EOCIE.
    b_.set_irq_line(18, (r_[kSr] & kEoc) && (r_[kCr1] & (1u << 5)));
}

void Adc::hint(Ticks when) {
    if (when == kNever || when <= b_.now()) {
        polls_ = 0;
        return;
    }
    // A loop polling a flag jumps to its change on its second read.
    b_.holds_until(when);
    if (polls_++ > 0) b_.poll_hint(when);
}

std::string Adc::why_stuck(uint32_t offset, uint32_t) {
    std::string off = clock_off_reason(b_, gate());
    if (!off.empty()) return off;
    settle();
    if (offset == 0x08) {
        if ((r_[kCr2] & kRstcal) && rstcal_done_at_ == kNever)
            return "RSTCAL (bit 3) never clears: the calibration reset was started while the "
                   "ADC was powered down (ADON was 0 before that write)";
        if ((r_[kCr2] & kCal) && cal_done_at_ == kNever)
            return "CAL (bit 2) never clears: the calibration was started while the ADC was "
                   "powered down (ADON was 0 before that write)";
        if (!(r_[kCr2] & (kCal | kRstcal)))
            return "no calibration runs: nothing in ADC1_CR2 changes by itself";
        return {};
    }
    if (offset == 0x00 && !(r_[kSr] & kEoc) && eoc_at_ == kNever) {
        if (!(r_[kCr2] & kAdon)) return "EOC (bit 1) never sets: the ADC is off (CR2 ADON is 0)";
        if (!(r_[kCr2] & kExttrig) || ((r_[kCr2] >> 17) & 7) != 7)
            return "EOC (bit 1) never sets: no conversion runs (a software start needs CR2 "
                   "EXTTRIG with EXTSEL = 111)";
        return "EOC (bit 1) never sets: no conversion was started";
    }
    return {};
}

uint32_t Adc::read(uint32_t offset, unsigned) {
    if (!b_.rcc().clock_on(gate()) || offset >= 0x50) return 0;
    settle();
    switch (offset / 4) {
        case kSr:
            hint((r_[kSr] & kEoc) ? kNever : eoc_at_);
            return r_[kSr];
        case kCr2: {
            Ticks when = kNever;
            if (r_[kCr2] & kRstcal) when = rstcal_done_at_;
            if (r_[kCr2] & kCal) when = std::min(when, cal_done_at_);
            hint(when);
            return r_[kCr2];
        }
        case kDr:
            r_[kSr] &= ~kEoc;
            update_irq();
            return r_[kDr];
        default:
            return r_[offset / 4];
    }
}

void Adc::write(uint32_t offset, uint32_t value, unsigned) {
    if (!b_.rcc().clock_on(gate()) || offset >= 0x50) return;
    settle();
    polls_ = 0;
    unsigned reg = offset / 4;
    switch (reg) {
        case kSr:
            r_[kSr] &= value | ~0x1Fu;
            break;  // writing 0 clears a flag
        case kCr1:
            r_[kCr1] = value & 0x00CFFFFF;
            break;
        case kCr2: {
            uint32_t old = r_[kCr2];
            uint32_t next = value & 0x00FEF90F;
            // Calibration bits are cleared only by the hardware.
            next |= old & (kCal | kRstcal);
            r_[kCr2] = next;
            bool on = old & kAdon;
            if (!(next & kAdon)) {
                // Power down: a conversion in progress is lost.
                for (auto& id : events_) {
                    if (id) b_.events().cancel(id);
                    id = 0;
                }
                eoc_at_ = kNever;
                // A calibration asked of a powered-down ADC never runs (it needs ADON first).
                if ((value & kRstcal) && !(old & kRstcal)) rstcal_done_at_ = kNever;
                if ((value & kCal) && !(old & kCal)) cal_done_at_ = kNever;
                break;
            }
            if (adc_clock_hz() > 14'000'000) {
                throw SimFault("clock rule broken: ADC clock " +
                               std::to_string(adc_clock_hz() / 1'000'000) +
                               " MHz is above its limit of 14 MHz (RCC_CFGR ADCPRE, ADC1 on)");
            }
            uint64_t clock_ticks = Board::ticks_per_cycle_of(adc_clock_hz());
            if ((value & kRstcal) && !(old & kRstcal)) {
                rstcal_done_at_ = on ? b_.now() + kRstcalClocks * clock_ticks : kNever;
            }
            if ((value & kCal) && !(old & kCal)) {
                cal_done_at_ = on ? b_.now() + kCalClocks * clock_ticks : kNever;
            }
            bool busy = eoc_at_ != kNever;
            // ADON written 1 again with nothing else changed starts a conversion.
            bool adon_start = on && (value & kAdon) && ((old ^ value) & 0x00FEF90E) == 0;
            bool sw_start = (next & kSwstart) && (next & kExttrig) && ((next >> 17) & 7) == 7;
            if (!busy && (adon_start || (on && sw_start))) start_conversion();
            break;
        }
        case kSmpr1:
            r_[kSmpr1] = value & 0x00FFFFFF;
            break;
        case kSmpr2:
            r_[kSmpr2] = value & 0x3FFFFFFF;
            break;
        case 5:
        case 6:
        case 7:
        case 8:
        case kHtr:
        case kLtr:
            r_[reg] = value & 0xFFF;
            break;
        case kSqr1:
            r_[kSqr1] = value & 0x00FFFFFF;
            break;
        case kSqr2:
            r_[kSqr2] = value & 0x3FFFFFFF;
            break;
        case kSqr3:
            r_[kSqr3] = value & 0x3FFFFFFF;
            break;
        case 14:
            r_[14] = value & 0x003FFFFF;
            break;  // JSQR
        default:
            break;  // JDRx, DR: read-only
    }
    update_irq();
}

}  // namespace vardo::sim

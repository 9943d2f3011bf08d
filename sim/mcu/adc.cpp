// ADC1: calibration, single software-started conversions of the first channel of the regular
// sequence (also repeated in continuous mode), with the sampling and conversion times of the
// ADC clock. Scan mode, injected channels and the watchdog are not modelled.
#include <cmath>

#include "sim/mcu/peripherals.h"

namespace vardo::sim {

namespace {
constexpr uint32_t kSr = 0x00, kCr1 = 0x04, kCr2 = 0x08, kSmpr1 = 0x0C, kSmpr2 = 0x10, kSqr3 = 0x34,
                   kDr = 0x4C;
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
            {{kSr, "SR", kReadWrite, 0, 0, reads<&Adc::read_sr>, writes<&Adc::write_sr>},
             {kCr1, "CR1", kReadWrite, 0, 0x00CFFFFF},
             {kCr2, "CR2", kReadWrite, 0, 0, reads<&Adc::read_cr2>, writes<&Adc::write_cr2>},
             {kSmpr1, "SMPR1", kReadWrite, 0, 0x00FFFFFF},
             {kSmpr2, "SMPR2", kReadWrite, 0, 0x3FFFFFFF},
             {0x14, "JOFR1", kReadWrite, 0, 0xFFF},
             {0x18, "JOFR2", kReadWrite, 0, 0xFFF},
             {0x1C, "JOFR3", kReadWrite, 0, 0xFFF},
             {0x20, "JOFR4", kReadWrite, 0, 0xFFF},
             {0x24, "HTR", kReadWrite, 0xFFF, 0xFFF},
             {0x28, "LTR", kReadWrite, 0, 0xFFF},
             {0x2C, "SQR1", kReadWrite, 0, 0x00FFFFFF},
             {0x30, "SQR2", kReadWrite, 0, 0x3FFFFFFF},
             {kSqr3, "SQR3", kReadWrite, 0, 0x3FFFFFFF},
             {0x38, "JSQR", kReadWrite, 0, 0x003FFFFF},
             {0x3C, "JDR1", kRead},
             {0x40, "JDR2", kRead},
             {0x44, "JDR3", kRead},
             {0x48, "JDR4", kRead},
             {kDr, "DR", kRead, 0, 0, reads<&Adc::read_dr>}});
}

void Adc::reset() {
    for (auto id : events_)
        if (id) b_.events().cancel(id);
    events_ = {};
    reset_registers();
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
    return (reg(kCr2) & kAdon) && b_.rcc().clock_on(gate());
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
    if ((reg(kCr2) & kRstcal) && now >= rstcal_done_at_) reg(kCr2) &= ~kRstcal;
    if ((reg(kCr2) & kCal) && now >= cal_done_at_) reg(kCr2) &= ~kCal;
}

uint16_t Adc::code_of(double volts) {
    double code = std::nearbyint(volts / kVref * 4096.0);
    if (!(code > 0)) return 0;  // NaN too
    return code > 4095 ? 4095 : static_cast<uint16_t>(code);
}

void Adc::start_conversion() {
    reg(kCr2) &= ~kSwstart;  // cleared by hardware as the conversion starts
    reg(kSr) |= kStrt;
    int ch = static_cast<int>(reg(kSqr3) & 0x1F);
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
    uint32_t smpr = ch < 10 ? reg(kSmpr2) : reg(kSmpr1);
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
    reg(kDr) = (reg(kCr2) & kAlign) ? (uint32_t{sample_} << 4) : sample_;
    reg(kSr) |= kEoc;
    update_irq();
    if ((reg(kCr2) & kCont) && (reg(kCr2) & kAdon)) start_conversion();
}

void Adc::update_irq() {
    // ADC1_2 global interrupt (18): end of conversion with EOCIE.
    b_.set_irq_line(18, (reg(kSr) & kEoc) && (reg(kCr1) & (1u << 5)));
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
        if ((reg(kCr2) & kRstcal) && rstcal_done_at_ == kNever)
            return "RSTCAL (bit 3) never clears: the calibration reset was started while the "
                   "ADC was powered down (ADON was 0 before that write)";
        if ((reg(kCr2) & kCal) && cal_done_at_ == kNever)
            return "CAL (bit 2) never clears: the calibration was started while the ADC was "
                   "powered down (ADON was 0 before that write)";
        if (!(reg(kCr2) & (kCal | kRstcal)))
            return "no calibration runs: nothing in ADC1_CR2 changes by itself";
        return {};
    }
    if (offset == 0x00 && !(reg(kSr) & kEoc) && eoc_at_ == kNever) {
        if (!(reg(kCr2) & kAdon)) return "EOC (bit 1) never sets: the ADC is off (CR2 ADON is 0)";
        if (!(reg(kCr2) & kExttrig) || ((reg(kCr2) >> 17) & 7) != 7)
            return "EOC (bit 1) never sets: no conversion runs (a software start needs CR2 "
                   "EXTTRIG with EXTSEL = 111)";
        return "EOC (bit 1) never sets: no conversion was started";
    }
    return {};
}

uint32_t Adc::read(uint32_t offset, unsigned) {
    if (!clocked() || offset >= 4 * kMaxRegs) return 0;
    settle();
    return read_register(offset);
}

uint32_t Adc::read_sr(uint32_t) {
    hint((reg(kSr) & kEoc) ? kNever : eoc_at_);
    return reg(kSr);
}

uint32_t Adc::read_cr2(uint32_t) {
    Ticks when = kNever;
    if (reg(kCr2) & kRstcal) when = rstcal_done_at_;
    if (reg(kCr2) & kCal) when = std::min(when, cal_done_at_);
    hint(when);
    return reg(kCr2);
}

uint32_t Adc::read_dr(uint32_t) {
    reg(kSr) &= ~kEoc;
    update_irq();
    return reg(kDr);
}

void Adc::write(uint32_t offset, uint32_t value, unsigned) {
    if (!clocked() || offset >= 4 * kMaxRegs) return;
    settle();
    polls_ = 0;
    write_register(offset, value);
    update_irq();
}

void Adc::write_sr(uint32_t, uint32_t value) {
    reg(kSr) &= value | ~0x1Fu;  // writing 0 clears a flag
}

void Adc::write_cr2(uint32_t, uint32_t value) {
    uint32_t old = reg(kCr2);
    uint32_t next = value & 0x00FEF90F;
    // Calibration bits are cleared only by the hardware.
    next |= old & (kCal | kRstcal);
    reg(kCr2) = next;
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
        return;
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
}

}  // namespace vardo::sim

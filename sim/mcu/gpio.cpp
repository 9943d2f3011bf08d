// GPIO ports and AFIO. A port's configuration and output register decide how the MCU drives
// each pin's net; IDR reads the net's resolved level.
#include <cstdio>

#include "sim/mcu/peripherals.h"

namespace vardo::sim {

Gpio::Gpio(Board& b, int port) : b_(b), port_(port) {
    declare(Width::WordOnly, {{0x00, "CRL", kReadWrite},
                              {0x04, "CRH", kReadWrite},
                              {0x08, "IDR", kRead},
                              {0x0C, "ODR", kReadWrite},
                              {0x10, "BSRR", kWrite},
                              {0x14, "BRR", kWrite},
                              {0x18, "LCKR", kReadWrite}});
}

const char* Gpio::name() const {
    static const char* const names[7] = {"GPIOA", "GPIOB", "GPIOC", "GPIOD",
                                         "GPIOE", "GPIOF", "GPIOG"};
    return names[port_];
}

unsigned Gpio::config(int pin) const {
    uint32_t cr = pin < 8 ? crl_ : crh_;
    return (cr >> ((pin & 7) * 4)) & 0xF;
}

void Gpio::reset() {
    crl_ = crh_ = 0x44444444;
    odr_ = 0;
    lckr_ = 0;
    for (int pin = 0; pin < 16; ++pin) update_drive(pin);
}

void Gpio::set_af_level(int pin, bool level) {
    uint32_t bit = 1u << pin;
    bool was = af_level_ & bit;
    af_level_ = level ? (af_level_ | bit) : (af_level_ & ~bit);
    if (was != level && is_af_output(pin)) update_drive(pin);
}

void Gpio::update_drive(int pin) {
    Pins& pins = b_.pins();
    PinId id{port_, pin};
    unsigned cfg = config(pin);
    unsigned mode = cfg & 3, cnf = cfg >> 2;
    if (mode != 0) {
        pins.release(id, Source::McuPull);
        bool level = (cnf & 2) ? ((af_level_ >> pin) & 1) : ((odr_ >> pin) & 1);
        if ((cnf & 1) && level) {
            pins.release(id, Source::McuOutput);  // open drain: a 1 lets the line go
        } else {
            pins.drive(id, Source::McuOutput, Strength::Mcu, level);
        }
        return;
    }
    pins.release(id, Source::McuOutput);
    if (cnf == 2) {
        pins.drive(id, Source::McuPull, Strength::InternalPull, (odr_ >> pin) & 1);
    } else {
        pins.release(id, Source::McuPull);  // floating or analogue input
    }
}

std::string Gpio::why_stuck(uint32_t, uint32_t) {
    return clock_off_reason(b_, {ClockGate::Apb2, 2 + port_});
}

uint32_t Gpio::read(uint32_t offset, unsigned) {
    if (!b_.rcc().clock_on({ClockGate::Apb2, 2 + port_})) return 0;
    switch (offset) {
        case 0x00:
            return crl_;
        case 0x04:
            return crh_;
        case 0x08: {
            uint32_t v = 0;
            for (int pin = 0; pin < 16; ++pin) v |= uint32_t{input_level(pin)} << pin;
            return v;
        }
        case 0x0C:
            return odr_;
        case 0x18:
            return lckr_;
    }
    return 0;  // BSRR and BRR are write-only
}

std::string Gpio::describe(int pin) const {
    static const char* const modes[16] = {"an analogue input",
                                          "a push-pull output (10 MHz)",
                                          "a push-pull output (2 MHz)",
                                          "a push-pull output (50 MHz)",
                                          "a floating input",
                                          "an open-drain output (10 MHz)",
                                          "an open-drain output (2 MHz)",
                                          "an open-drain output (50 MHz)",
                                          "an input with pull-up/pull-down",
                                          "an alternate-function push-pull output (10 MHz)",
                                          "an alternate-function push-pull output (2 MHz)",
                                          "an alternate-function push-pull output (50 MHz)",
                                          "a reserved input configuration",
                                          "an alternate-function open-drain output (10 MHz)",
                                          "an alternate-function open-drain output (2 MHz)",
                                          "an alternate-function open-drain output (50 MHz)"};
    char buf[48];
    std::snprintf(buf, sizeof buf, " (%s_%s = 0x%08X)", name(), pin < 8 ? "CRL" : "CRH",
                  pin < 8 ? crl_ : crh_);
    return PinId{port_, pin}.name() + " is " + modes[config(pin)] + buf;
}

bool Gpio::input_level(int pin) const {
    // An analogue pin's Schmitt trigger is off: it reads 0.
    if (config(pin) == 0) return false;
    return (is_af_output(pin) && af_probe_[pin]) ? af_probe_[pin]() : b_.pins().level({port_, pin});
}

double Gpio::pin_duty(int pin) const {
    if (is_af_output(pin) && af_duty_[pin]) return af_duty_[pin]();
    return b_.pins().level({port_, pin}) ? 1.0 : 0.0;
}

// One pin through its bit-band alias: IDR and ODR bits without the rest of the port.
uint32_t Gpio::read_bit(uint32_t offset, unsigned bit) {
    if (offset == 0x08 && bit < 16) {
        if (!b_.rcc().clock_on({ClockGate::Apb2, 2 + port_})) return 0;
        return input_level(static_cast<int>(bit));
    }
    return Peripheral::read_bit(offset, bit);
}

void Gpio::write_bit(uint32_t offset, unsigned bit, bool value) {
    if (offset == 0x0C && bit < 16) {
        if (!b_.rcc().clock_on({ClockGate::Apb2, 2 + port_})) return;
        uint32_t old = odr_;
        odr_ = value ? (odr_ | (1u << bit)) : (odr_ & ~(1u << bit));
        if (odr_ != old) update_drive(static_cast<int>(bit));
        return;
    }
    Peripheral::write_bit(offset, bit, value);
}

void Gpio::write(uint32_t offset, uint32_t value, unsigned) {
    if (!b_.rcc().clock_on({ClockGate::Apb2, 2 + port_})) return;
    uint32_t old_crl = crl_, old_crh = crh_, old_odr = odr_;
    switch (offset) {
        case 0x00:
            crl_ = value;
            break;
        case 0x04:
            crh_ = value;
            break;
        case 0x0C:
            odr_ = value & 0xFFFF;
            break;
        case 0x10:  // BSRR: set bits in the low half win over reset bits in the high half
            odr_ = ((odr_ & ~(value >> 16)) | value) & 0xFFFF;
            break;
        case 0x14:
            odr_ &= ~value & 0xFFFF;
            break;
        case 0x18:
            lckr_ = value & 0x1FFFF;
            break;
        default:
            return;
    }
    uint16_t reconfigured = 0;
    for (int pin = 0; pin < 16; ++pin) {
        uint32_t shift = (pin & 7) * 4;
        uint32_t cr_old = pin < 8 ? old_crl : old_crh, cr_new = pin < 8 ? crl_ : crh_;
        bool mode_changed = ((cr_old ^ cr_new) >> shift) & 0xF;
        if (mode_changed) reconfigured |= static_cast<uint16_t>(1u << pin);
        if (mode_changed || (((old_odr ^ odr_) >> pin) & 1)) update_drive(pin);
    }
    if (reconfigured) b_.pin_modes_changed(port_, reconfigured);
}

// ---- AFIO ------------------------------------------------------------------------------------

namespace {
constexpr ClockGate kAfioGate{ClockGate::Apb2, 0};
}

Afio::Afio(Board& b) : b_(b) {
    declare(Width::WordOnly, {{0x00, "EVCR", kReadWrite},
                              {0x04, "MAPR", kReadWrite},
                              {0x08, "EXTICR1", kReadWrite},
                              {0x0C, "EXTICR2", kReadWrite},
                              {0x10, "EXTICR3", kReadWrite},
                              {0x14, "EXTICR4", kReadWrite},
                              {0x1C, "MAPR2", kReadWrite}});
}

void Afio::reset() {
    bool remapped = mapr_ & 0x1FFFFF;
    evcr_ = mapr_ = mapr2_ = 0;
    exticr_.fill(0);
    if (remapped) b_.remapped();
}

std::string Afio::why_stuck(uint32_t, uint32_t) {
    std::string off = clock_off_reason(b_, kAfioGate);
    return off.empty() ? "nothing changes AFIO registers by itself" : off;
}

// RM0008 remap tables: TIM2_REMAP (MAPR 9:8), TIM3_REMAP (11:10), TIM4_REMAP (12),
// USART1_REMAP (2), USART3_REMAP (5:4).
PinId Afio::timer_pin(int tim, int ch) const {
    switch (tim) {
        case 2: {
            uint32_t r = (mapr_ >> 8) & 3;
            if (ch <= 2)
                return (r & 1) ? (ch == 1 ? PinId{PA, 15} : PinId{PB, 3}) : PinId{PA, ch - 1};
            return (r & 2) ? PinId{PB, 7 + ch} : PinId{PA, ch - 1};
        }
        case 3: {
            uint32_t r = (mapr_ >> 10) & 3;
            if (r == 3) return {PC, 5 + ch};
            if (ch >= 3) return {PB, ch - 3};
            return r == 2 ? PinId{PB, 3 + ch} : PinId{PA, 5 + ch};
        }
        default:
            return (mapr_ & (1u << 12)) ? PinId{PD, 11 + ch} : PinId{PB, 5 + ch};
    }
}

std::vector<PinId> Afio::timer_pin_choices(int tim, int ch) {
    switch (tim) {
        case 2:
            return ch == 1   ? std::vector<PinId>{{PA, 0}, {PA, 15}}
                   : ch == 2 ? std::vector<PinId>{{PA, 1}, {PB, 3}}
                             : std::vector<PinId>{{PA, ch - 1}, {PB, 7 + ch}};
        case 3:
            return ch <= 2 ? std::vector<PinId>{{PA, 5 + ch}, {PB, 3 + ch}, {PC, 5 + ch}}
                           : std::vector<PinId>{{PB, ch - 3}, {PC, 5 + ch}};
        default:
            return {{PB, 5 + ch}, {PD, 11 + ch}};
    }
}

bool pin_bonded(PinId pin) {
    switch (pin.port) {
        case PA:
        case PB:
            return pin.pin >= 0 && pin.pin < 16;
        case PC:
            return pin.pin >= 13 && pin.pin <= 15;
        case PD:
            return pin.pin == 0 || pin.pin == 1;
        default:
            return false;
    }
}

std::string Afio::debug_function(PinId pin) const {
    uint32_t swj = (mapr_ >> 24) & 7;
    if (swj == 4) return {};  // JTAG-DP and SW-DP both off
    if (pin == PinId{PA, 13}) return "SWDIO/JTMS";
    if (pin == PinId{PA, 14}) return "SWCLK/JTCK";
    if (swj >= 2) return {};  // JTAG off: PA15, PB3, PB4 released
    if (pin == PinId{PA, 15}) return "JTDI";
    if (pin == PinId{PB, 3}) return "JTDO/TRACESWO";
    if (pin == PinId{PB, 4} && swj == 0) return "NJTRST";
    return {};
}

PinId Afio::usart_pin(int usart, bool rx) const {
    if (usart == 1) return (mapr_ & (1u << 2)) ? PinId{PB, rx ? 7 : 6} : PinId{PA, rx ? 10 : 9};
    switch ((mapr_ >> 4) & 3) {
        case 1:
            return {PC, rx ? 11 : 10};
        case 3:
            return {PD, rx ? 9 : 8};
        default:
            return {PB, rx ? 11 : 10};
    }
}

uint32_t Afio::read(uint32_t offset, unsigned) {
    if (!b_.rcc().clock_on(kAfioGate)) return 0;
    switch (offset) {
        case 0x00:
            return evcr_;
        case 0x04:
            return mapr_ & ~0x07000000u;  // SWJ_CFG is write-only
        case 0x08:
        case 0x0C:
        case 0x10:
        case 0x14:
            return exticr_[(offset - 0x08) / 4];
        case 0x1C:
            return mapr2_;
    }
    return 0;
}

void Afio::write(uint32_t offset, uint32_t value, unsigned) {
    if (!b_.rcc().clock_on(kAfioGate)) return;
    switch (offset) {
        case 0x00:
            evcr_ = value & 0xFF;
            break;
        case 0x04: {
            uint32_t tim3 = (value >> 10) & 3, usart3 = (value >> 4) & 3;
            if (tim3 == 1 || usart3 == 2) {
                throw SimFault("AFIO: MAPR " +
                               std::string(tim3 == 1 ? "TIM3_REMAP" : "USART3_REMAP") + " = " +
                               std::to_string(tim3 == 1 ? tim3 : usart3) +
                               " is a value the chip does not use");
            }
            uint32_t old = mapr_;
            mapr_ = value & 0x071FFFFF;
            if ((old ^ mapr_) & 0x1FFFFF) b_.remapped();
            break;
        }
        case 0x08:
        case 0x0C:
        case 0x10:
        case 0x14:
            exticr_[(offset - 0x08) / 4] = value & 0xFFFF;
            break;
        case 0x1C:
            mapr2_ = value & 0x7E0;
            break;
    }
}

}  // namespace vardo::sim

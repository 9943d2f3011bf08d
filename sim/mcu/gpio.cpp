// GPIO ports and AFIO. A port's configuration and output register decide how the MCU drives
// each pin's net; IDR reads the net's resolved level.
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

bool Gpio::input_level(int pin) const {
    // An analogue pin's Schmitt trigger is off: it reads 0.
    if (config(pin) == 0) return false;
    return (is_af_output(pin) && af_probe_[pin]) ? af_probe_[pin]() : b_.pins().level({port_, pin});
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
    for (int pin = 0; pin < 16; ++pin) {
        uint32_t shift = (pin & 7) * 4;
        uint32_t cr_old = pin < 8 ? old_crl : old_crh, cr_new = pin < 8 ? crl_ : crh_;
        bool changed = ((cr_old ^ cr_new) >> shift) & 0xF;
        changed |= ((old_odr ^ odr_) >> pin) & 1;
        if (changed) update_drive(pin);
    }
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
    evcr_ = mapr_ = mapr2_ = 0;
    exticr_.fill(0);
}

std::string Afio::why_stuck(uint32_t, uint32_t) {
    std::string off = clock_off_reason(b_, kAfioGate);
    return off.empty() ? "nothing changes AFIO registers by itself" : off;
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
        case 0x04:
            mapr_ = value & 0x071FFFFF;
            break;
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

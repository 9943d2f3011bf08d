// GPIO ports and AFIO. A port's configuration and output register decide how the MCU drives
// each pin's net; IDR reads the net's resolved level.
#include <bit>
#include <cstdio>

#include "sim/mcu/peripherals.h"

namespace vardo::sim {

namespace {
// Turns register writes into drives on the pins' nets, and tells which pin a remapped peripheral
// signal uses. A port write compares the configuration and ODR before and after, and sends the
// pins that differ through update_drive(), which picks an output, a pull or neither from the pin's
// 4-bit field. Peripherals hand in their output level through set_af_level(). AFIO holds the remap
// and EXTI routing fields; its lookups decode them at each call, and a change is announced to the
// board or to the EXTI model so that what was derived from the old routing can be worked out
// again.
constexpr uint32_t kCrl = 0x00, kCrh = 0x04, kOdr = 0x0C;
constexpr uint32_t kEvcr = 0x00, kMapr = 0x04, kExticr1 = 0x08;
}  // namespace

Gpio::Gpio(Board& b, int port) : Peripheral(b), port_(port) {
    // The clock enable bits of the ports follow one another from bit 2, so port 0 has bit 2 and
    // port 6 bit 8. A configuration of 0x44444444 gives each pin the field 4 (mode 0, cnf 1), a
    // floating input.
    declare(Width::WordOnly, {ClockGate::Apb2, 2 + port},
            {{kCrl, "CRL", kReadWrite, 0x44444444, 0xFFFFFFFF},
             {kCrh, "CRH", kReadWrite, 0x44444444, 0xFFFFFFFF},
             {0x08, "IDR", kRead, 0, 0, reads<&Gpio::read_idr>},
             {kOdr, "ODR", kReadWrite, 0, 0xFFFF},
             {0x10, "BSRR", kWrite, 0, 0, nullptr, writes<&Gpio::write_bsrr>},
             {0x14, "BRR", kWrite, 0, 0, nullptr, writes<&Gpio::write_brr>},
             {0x18, "LCKR", kReadWrite, 0, 0x1FFFF}});
}

const char* Gpio::name() const {
    static const char* const names[7] = {"GPIOA", "GPIOB", "GPIOC", "GPIOD",
                                         "GPIOE", "GPIOF", "GPIOG"};
    return names[port_];
}

unsigned Gpio::config(int pin) const {
    // CRL holds pins 0 to 7 and CRH pins 8 to 15, four bits each. Pin 13 is in CRH at shift (13 &
    // 7) * 4 = 20.
    uint32_t cr = reg(pin < 8 ? kCrl : kCrh);
    return (cr >> ((pin & 7) * 4)) & 0xF;
}

// The pull goes before the output is set, and the output before the pull is set: each
// change is heard on its own. Inline: a bit-band write of an output bit is one call from
// here to the pin's net.
[[gnu::always_inline]] inline void Gpio::update_drive(int pin) {
    const PinId id{port_, pin};
    const unsigned cfg = config(pin);
    const unsigned mode = cfg & 3, cnf = cfg >> 2;
    if (mode != 0) {
        // CNF's high bit hands the pin to its peripheral. Field 0xB is mode 3, cnf 2: the level
        // comes from af_level_ and ODR is ignored. Field 0x3 is cnf 0 and follows ODR.
        const bool level = (cnf & 2) ? ((af_level_ >> pin) & 1) : ((reg(kOdr) >> pin) & 1);
        // Open drain: a 1 lets the line go.
        const Strength out = (cnf & 1) && level ? Strength::None : Strength::Mcu;
        b_.pins().drive(id, Source::McuPull, Strength::None, false, Source::McuOutput, out, level);
        return;
    }
    // A pulled input pulls as ODR says; a floating or analogue input does not.
    const Strength pull = cnf == 2 ? Strength::InternalPull : Strength::None;
    b_.pins().drive(id, Source::McuOutput, Strength::None, false, Source::McuPull, pull,
                    (reg(kOdr) >> pin) & 1);
}

void Gpio::reset() {
    reset_registers();
    // Every pin is driven again, since the reset values replace the configuration and ODR without
    // going through write(), which would have looked for changes.
    for (int pin = 0; pin < 16; ++pin) update_drive(pin);
}

void Gpio::set_af_level(int pin, bool level) {
    uint32_t bit = 1u << pin;
    bool was = af_level_ & bit;
    // The level is kept even while the pin is not an alternate-function output. When the firmware
    // configures it as one later, update_drive() finds the peripheral's current level here.
    af_level_ = level ? (af_level_ | bit) : (af_level_ & ~bit);
    if (was != level && is_af_output(pin)) update_drive(pin);
}

std::string Gpio::why_stuck(uint32_t, uint32_t) {
    // A stopped port clock is the one reason given; otherwise a pin's level can still change from
    // outside.
    return clock_off_reason(b_, gate());
}

uint32_t Gpio::read_idr(uint32_t) {
    uint32_t v = 0;
    for (int pin = 0; pin < 16; ++pin) v |= uint32_t{input_level(pin)} << pin;
    return v;
}

std::string Gpio::describe(int pin) const {
    // Indexed by the raw field, cnf * 4 + mode, so the order must match config(): 0xB is entry 11,
    // the 50 MHz alternate-function push-pull output.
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
                  reg(pin < 8 ? kCrl : kCrh));
    return PinId{port_, pin}.name() + " is " + modes[config(pin)] + buf;
}

bool Gpio::input_level(int pin) const {
    // An analogue pin's Schmitt trigger is off: it reads 0. An alternate-function output
    // (a mode bit and CNF1 set) reads as its peripheral drives it.
    const unsigned cfg = config(pin);
    if (cfg == 0) return false;
    const auto& probe = af_probe_[static_cast<size_t>(pin)];
    return (cfg & 3) && (cfg & 8) && probe ? probe() : b_.pins().level({port_, pin});
}

double Gpio::pin_duty(int pin) const {
    // A peripheral that supplies a duty function is asked for its duty while it owns the pin; any
    // other pin counts as fully on or fully off by its net's present level.
    if (is_af_output(pin) && af_duty_[pin]) return af_duty_[pin]();
    return b_.pins().level({port_, pin}) ? 1.0 : 0.0;
}

// One pin through its bit-band alias: IDR and ODR bits without the rest of the port.
uint32_t Gpio::read_bit(uint32_t offset, unsigned bit) {
    if (offset == 0x08 && bit < 16) {
        // This path answers without the base class, so it has to apply the clock gate itself: with
        // the port's clock off the bit reads 0.
        if (!b_.rcc().clock_on(gate())) return 0;
        return input_level(static_cast<int>(bit));
    }
    return Peripheral::read_bit(offset, bit);
}

void Gpio::write_bit(uint32_t offset, unsigned bit, bool value) {
    if (offset == kOdr && bit < 16) {
        if (!b_.rcc().clock_on(gate())) return;
        uint32_t& odr = reg(kOdr);
        // Writing the value the bit already has ends here, so the net is not driven again. A real
        // change touches one pin, with no scan of the port.
        if (((odr >> bit) & 1) == value) return;
        odr ^= 1u << bit;
        update_drive(static_cast<int>(bit));
        return;
    }
    Peripheral::write_bit(offset, bit, value);
}

// BSRR: set bits in the low half win over reset bits in the high half.
void Gpio::write_bsrr(uint32_t, uint32_t value) {
    // The reset half is applied first and the set half ORed in after it. With ODR 0 and value
    // 0x00010001, bit 0 ends up set; the final mask drops the high half that the OR brought along.
    reg(kOdr) = ((reg(kOdr) & ~(value >> 16)) | value) & 0xFFFF;
}

void Gpio::write_brr(uint32_t, uint32_t value) {
    reg(kOdr) &= ~value & 0xFFFF;
}

void Gpio::write(uint32_t offset, uint32_t value, unsigned) {
    if (!b_.rcc().clock_on(gate())) return;
    if (offset >= 4 * kMaxRegs) return;
    // Only the register written can change, and of the configuration only CRL or CRH.
    const bool cr = offset == kCrl || offset == kCrh;
    // ODR is saved whichever register is written, because BSRR and BRR change it through their
    // write handlers. Comparing it afterwards finds the changed pins for all three registers.
    const uint32_t old_cr = cr ? reg(offset) : 0, old_odr = reg(kOdr);
    write_register(offset, value);
    // The pins whose 4-bit field changed, and those whose ODR bit did: in pin order.
    uint16_t reconfigured = 0;
    if (cr) {
        // A field's lowest bit set when any of its four changed.
        uint32_t x = old_cr ^ reg(offset);
        // The two shifts fold each field's four bits into its lowest. CRH going from 0x44444444 to
        // 0x444444B4 differs by 0xF0, which folds and masks to 0x10; bit 4 / 4 = 1, plus 8, is pin
        // 9. Bits that spill in from the next field land above the lowest bit and are masked off.
        x |= x >> 1;
        x |= x >> 2;
        const int first = offset == kCrh ? 8 : 0;
        for (x &= 0x11111111u; x; x &= x - 1)
            reconfigured |= static_cast<uint16_t>(1u << (first + std::countr_zero(x) / 4));
    }
    for (uint32_t todo = reconfigured | ((old_odr ^ reg(kOdr)) & 0xFFFF); todo; todo &= todo - 1)
        update_drive(std::countr_zero(todo));
    // Announced after the pins have been driven, so whoever hears it finds the nets already in
    // their new state. A change of ODR alone is not a mode change.
    if (reconfigured) b_.pin_modes_changed(port_, reconfigured);
}

// ---- AFIO ------------------------------------------------------------------------------------

Afio::Afio(Board& b) : Peripheral(b) {
    declare(Width::WordOnly, {ClockGate::Apb2, 0},
            {{kEvcr, "EVCR", kReadWrite, 0, 0xFF},
             {kMapr, "MAPR", kReadWrite, 0, 0x071FFFFF, reads<&Afio::read_mapr>,
              writes<&Afio::write_mapr>},
             {kExticr1, "EXTICR1", kReadWrite, 0, 0xFFFF, nullptr, writes<&Afio::write_exticr>},
             {0x0C, "EXTICR2", kReadWrite, 0, 0xFFFF, nullptr, writes<&Afio::write_exticr>},
             {0x10, "EXTICR3", kReadWrite, 0, 0xFFFF, nullptr, writes<&Afio::write_exticr>},
             {0x14, "EXTICR4", kReadWrite, 0, 0xFFFF, nullptr, writes<&Afio::write_exticr>},
             {0x1C, "MAPR2", kReadWrite, 0, 0x7E0}});
}

void Afio::reset() {
    // Must be read before the registers are reset, or the old remap is lost. The mask leaves out
    // the debug port bits 26:24, which move no peripheral signal to another pin.
    bool remapped = reg(kMapr) & 0x1FFFFF;
    reset_registers();
    if (remapped) b_.remapped();
    b_.exti().routes_changed();
}

void Afio::write_exticr(uint32_t offset, uint32_t value) {
    // Stored before the EXTI model is told: it finds the pins to listen to through exti_port(),
    // which reads these registers.
    store(offset, value);
    b_.exti().routes_changed();
}

std::string Afio::why_stuck(uint32_t, uint32_t) {
    std::string off = clock_off_reason(b_, gate());
    return off.empty() ? "nothing changes AFIO registers by itself" : off;
}

// RM0008 remap tables: TIM2_REMAP (MAPR 9:8), TIM3_REMAP (11:10), TIM4_REMAP (12),
// USART1_REMAP (2), USART3_REMAP (5:4).
PinId Afio::timer_pin(int tim, int ch) const {
    switch (tim) {
        case 2: {
            uint32_t r = (reg(kMapr) >> 8) & 3;
            // The field's two bits act separately: bit 0 moves channels 1 and 2, bit 1 moves
            // channels 3 and 4. With r = 2, channel 1 stays on PA0 and channel 3 goes to PB10.
            if (ch <= 2)
                return (r & 1) ? (ch == 1 ? PinId{PA, 15} : PinId{PB, 3}) : PinId{PA, ch - 1};
            return (r & 2) ? PinId{PB, 7 + ch} : PinId{PA, ch - 1};
        }
        case 3: {
            uint32_t r = (reg(kMapr) >> 10) & 3;
            // Full remap puts channels 1 to 4 on PC6 to PC9. Partial remap (2) moves just channels
            // 1 and 2, to PB4 and PB5; channels 3 and 4 stay on PB0 and PB1.
            if (r == 3) return {PC, 5 + ch};
            if (ch >= 3) return {PB, ch - 3};
            return r == 2 ? PinId{PB, 3 + ch} : PinId{PA, 5 + ch};
        }
        default:
            // Any timer number other than 2 and 3 is treated as TIM4.
            return (reg(kMapr) & (1u << 12)) ? PinId{PD, 11 + ch} : PinId{PB, 5 + ch};
    }
}

std::vector<PinId> Afio::timer_pin_choices(int tim, int ch) {
    // Lists the pins timer_pin() can return for this channel over all remaps, the one without
    // remap first. The two functions must be changed together.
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
    // The remap lookups do not ask this: timer_pin() can return PC6 or PD12, for which the answer
    // here is false.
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
    // Taken from the stored register, since read_mapr() hides these bits from the firmware.
    uint32_t swj = (reg(kMapr) >> 24) & 7;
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
    if (usart == 1)
        return (reg(kMapr) & (1u << 2)) ? PinId{PB, rx ? 7 : 6} : PinId{PA, rx ? 10 : 9};
    // Any USART number other than 1 is looked up as USART3. Field value 2 would land in the
    // default case, but write_mapr() refuses it.
    switch ((reg(kMapr) >> 4) & 3) {
        case 1:
            return {PC, rx ? 11 : 10};
        case 3:
            return {PD, rx ? 9 : 8};
        default:
            return {PB, rx ? 11 : 10};
    }
}

int Afio::exti_port(int line) const {
    return (reg(kExticr1 + 4 * static_cast<uint32_t>(line / 4)) >> ((line % 4) * 4)) & 0xF;
}

uint32_t Afio::mapr() const {
    return reg(kMapr);
}

uint32_t Afio::read_mapr(uint32_t) {
    return reg(kMapr) & ~0x07000000u;  // SWJ_CFG is write-only
}

void Afio::write_mapr(uint32_t offset, uint32_t value) {
    uint32_t tim3 = (value >> 10) & 3, usart3 = (value >> 4) & 3;
    // Checked before the store, so a refused value leaves MAPR as it was. If both fields are bad,
    // the message names TIM3_REMAP.
    if (tim3 == 1 || usart3 == 2) {
        throw SimFault("AFIO: MAPR " + std::string(tim3 == 1 ? "TIM3_REMAP" : "USART3_REMAP") +
                       " = " + std::to_string(tim3 == 1 ? tim3 : usart3) +
                       " is a value the chip does not use");
    }
    uint32_t old = reg(kMapr);
    store(offset, value);
    // Compares what was actually stored. Rewriting the same remap, or changing just the debug port
    // bits, tells the board nothing.
    if ((old ^ reg(kMapr)) & 0x1FFFFF) b_.remapped();
}

}  // namespace vardo::sim

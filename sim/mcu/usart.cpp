// USART1/USART3 transmitter: bytes leave the shift register one frame time apart; a byte
// written while another shifts waits in the data register. Nothing is received (the board's
// receive lines are idle).
#include "sim/mcu/peripherals.h"

namespace vardo::sim {

namespace {
constexpr uint32_t kTxe = 1u << 7, kTc = 1u << 6, kRxne = 1u << 5;
constexpr uint32_t kUe = 1u << 13, kM = 1u << 12, kTe = 1u << 3, kRe = 1u << 2;
constexpr uint32_t kSrClearable = 0x360;  // CTS, LBD, TC, RXNE: write 0 to clear
}  // namespace

Usart::Usart(Board& b, int n) : b_(b), n_(n), tx_(b.afio().usart_pin(n, false)) {
    declare(Width::HalfOrWord, {{0x00, "SR", kReadWrite},
                                {0x04, "DR", kReadWrite},
                                {0x08, "BRR", kReadWrite},
                                {0x0C, "CR1", kReadWrite},
                                {0x10, "CR2", kReadWrite},
                                {0x14, "CR3", kReadWrite},
                                {0x18, "GTPR", kReadWrite}});
}

const char* Usart::name() const {
    return n_ == 1 ? "USART1" : "USART3";
}

ClockGate Usart::gate() const {
    return n_ == 1 ? ClockGate{ClockGate::Apb2, 14} : ClockGate{ClockGate::Apb1, 18};
}

PinId Usart::tx_pin() const {
    return tx_;
}

void Usart::remap() {
    PinId pin = b_.afio().usart_pin(n_, false);
    if (pin == tx_) return;
    b_.gpio(tx_.port).set_af_level(tx_.pin, false);
    tx_ = pin;
    update_tx_line();
}

// An enabled transmitter needs its pin as an alternate-function output, an enabled receiver
// its pin as a digital input.
void Usart::check_pins() {
    in_use_.fill(0);
    if (!(cr1_ & kUe) || !b_.rcc().clock_on(gate())) return;
    for (bool rx : {false, true}) {
        if (!(cr1_ & (rx ? kRe : kTe))) continue;
        PinId pin = b_.afio().usart_pin(n_, rx);
        in_use_[pin.port] |= static_cast<uint16_t>(1u << pin.pin);
        const Gpio& port = b_.gpio(pin.port);
        if (!pin_bonded(pin)) {
            throw SimFault(std::string("pin mode mismatch: ") + name() + " is on " + pin.name() +
                           ", which the chip's 48-pin package does not have");
        }
        std::string debug = b_.afio().debug_function(pin);
        if (!debug.empty()) {
            throw SimFault(std::string("pin conflict: ") + name() + " is on " + pin.name() +
                           ", but the debug port holds that pin as " + debug);
        }
        if (rx ? port.is_digital_input(pin.pin) : port.is_af_output(pin.pin)) continue;
        throw SimFault(std::string("pin mode mismatch: ") + name() +
                       (rx ? " receive line" : " transmit line") + " is on " + pin.name() +
                       ", but " + port.describe(pin.pin) +
                       (rx ? ": the receiver needs the pin as a digital input"
                           : ": the transmitter needs the pin as an alternate-function output"));
    }
}

void Usart::reset() {
    if (end_event_) b_.events().cancel(end_event_);
    end_event_ = 0;
    sr_ = kTxe | kTc;
    brr_ = cr1_ = cr2_ = cr3_ = gtpr_ = 0;
    tx_busy_until_ = 0;
    shifting_ = tdr_full_ = false;
    polls_ = 0;
    in_use_.fill(0);
    update_tx_line();
}

uint32_t Usart::pclk_hz() const {
    return n_ == 1 ? b_.pclk2_hz() : b_.pclk1_hz();
}

double Usart::baud() const {
    if (brr_ == 0) return 0;
    // baud = fck / (16 * USARTDIV) with USARTDIV = BRR / 16.
    return static_cast<double>(pclk_hz()) / brr_;
}

// One frame: start bit, 8 or 9 data bits (parity included), 0.5 to 2 stop bits.
Ticks Usart::frame_ticks() const {
    static const unsigned half_stop[4] = {2, 1, 4, 3};
    unsigned halves = 2 * (1 + ((cr1_ & kM) ? 9 : 8)) + half_stop[(cr2_ >> 12) & 3];
    unsigned __int128 num = static_cast<unsigned __int128>(halves) * brr_ * kTicksPerSecond;
    uint64_t den = uint64_t{2} * pclk_hz();
    return static_cast<Ticks>((num + den - 1) / den);
}

void Usart::start_byte(uint8_t value) {
    shifting_ = true;
    sr_ |= kTxe;  // the data register moved to the shift register
    sr_ &= ~kTc;
    tx_busy_until_ = b_.now() + frame_ticks();
    Byte byte{b_.now(), value};
    sent_.push_back(byte);
    for (auto& l : listeners_) l(byte);
    end_event_ = b_.events().schedule(
        tx_busy_until_, [this] { end_byte(); }, Owner::Mcu);
}

void Usart::end_byte() {
    end_event_ = 0;
    shifting_ = false;
    if (tdr_full_ && (cr1_ & kUe) && (cr1_ & kTe)) {
        tdr_full_ = false;
        start_byte(tdr_);
    } else {
        sr_ |= kTc;
    }
}

void Usart::update_tx_line() {
    // An enabled transmitter idles high.
    PinId pin = tx_pin();
    b_.gpio(pin.port).set_af_level(pin.pin, (cr1_ & kUe) && (cr1_ & kTe));
}

std::string Usart::why_stuck(uint32_t offset, uint32_t) {
    std::string off = clock_off_reason(b_, gate());
    if (!off.empty()) return off;
    if (offset == 0x00 && !shifting_) {
        if (!(sr_ & kTc) || !(sr_ & kTxe)) {
            return (cr1_ & kUe) && (cr1_ & kTe)
                       ? "TC/TXE stay 0: nothing is being sent"
                       : "TC/TXE stay 0: the transmitter is off (CR1 UE and TE)";
        }
        return "nothing is being sent: no flag of the status register changes by itself";
    }
    return {};
}

uint32_t Usart::read(uint32_t offset, unsigned) {
    if (!b_.rcc().clock_on(gate())) return 0;
    switch (offset) {
        case 0x00: {
            // A loop waiting for TC or TXE jumps to the end of the byte on its second read.
            bool waiting = shifting_ && (!(sr_ & kTc) || !(sr_ & kTxe));
            if (waiting) b_.holds_until(tx_busy_until_);
            if (waiting && polls_++ > 0) b_.poll_hint(tx_busy_until_);
            if (!waiting) polls_ = 0;
            return sr_;
        }
        case 0x04:
            sr_ &= ~kRxne;
            return 0;  // nothing is ever received
        case 0x08:
            return brr_;
        case 0x0C:
            return cr1_;
        case 0x10:
            return cr2_;
        case 0x14:
            return cr3_;
        case 0x18:
            return gtpr_;
    }
    return 0;
}

void Usart::write(uint32_t offset, uint32_t value, unsigned) {
    if (!b_.rcc().clock_on(gate())) return;
    polls_ = 0;
    switch (offset) {
        case 0x00:
            sr_ &= value | ~kSrClearable;
            break;
        case 0x04: {
            if (!(cr1_ & kUe) || !(cr1_ & kTe)) break;  // transmitter off: nothing goes out
            uint8_t byte = static_cast<uint8_t>(value);
            sr_ &= ~kTc;
            if (!shifting_) {
                start_byte(byte);
            } else {
                // Waits for the shift register; a second write before then overwrites it.
                tdr_ = byte;
                tdr_full_ = true;
                sr_ &= ~kTxe;
            }
            break;
        }
        case 0x08:
            brr_ = value & 0xFFFF;
            break;
        case 0x0C:
            cr1_ = value & 0x3FFF;
            update_tx_line();
            check_pins();
            break;
        case 0x10:
            cr2_ = value & 0x7F7F;
            break;
        case 0x14:
            cr3_ = value & 0x07FF;
            break;
        case 0x18:
            gtpr_ = value & 0xFFFF;
            break;
    }
}

std::string Usart::text() const {
    std::string s;
    s.reserve(sent_.size());
    for (const auto& byte : sent_) s += static_cast<char>(byte.value);
    return s;
}

}  // namespace vardo::sim

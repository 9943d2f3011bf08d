// USART1/USART3 transmitter: bytes leave the shift register one frame time apart; a byte
// written while another shifts waits in the data register. Nothing is received (the board's
// receive lines are idle).
#include <stdexcept>

#include "sim/mcu/peripherals.h"

namespace vardo::sim {

namespace {
constexpr uint32_t kTxe = 1u << 7, kTc = 1u << 6, kRxne = 1u << 5;
constexpr uint32_t kUe = 1u << 13, kM = 1u << 12, kTe = 1u << 3, kRe = 1u << 2;
constexpr uint32_t kSrClearable = 0x360;  // CTS, LBD, TC, RXNE: write 0 to clear
constexpr uint32_t kSr = 0x00, kBrr = 0x08, kCr1 = 0x0C, kCr2 = 0x10;
}  // namespace

Usart::Usart(Board& b, int n) : Peripheral(b), n_(n), tx_(b.afio().usart_pin(n, false)) {
    declare(
        Width::HalfOrWord, n == 1 ? ClockGate{ClockGate::Apb2, 14} : ClockGate{ClockGate::Apb1, 18},
        {{kSr, "SR", kReadWrite, kTxe | kTc, 0, reads<&Usart::read_sr>, writes<&Usart::write_sr>},
         {0x04, "DR", kReadWrite, 0, 0, reads<&Usart::read_dr>, writes<&Usart::write_dr>},
         {kBrr, "BRR", kReadWrite, 0, 0xFFFF},
         {kCr1, "CR1", kReadWrite, 0, 0x3FFF, nullptr, writes<&Usart::write_cr1>},
         {kCr2, "CR2", kReadWrite, 0, 0x7F7F},
         {0x14, "CR3", kReadWrite, 0, 0x07FF},
         {0x18, "GTPR", kReadWrite, 0, 0xFFFF}});
}

const char* Usart::name() const {
    return n_ == 1 ? "USART1" : "USART3";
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
    if (!(reg(kCr1) & kUe) || !b_.rcc().clock_on(gate())) return;
    for (bool rx : {false, true}) {
        if (!(reg(kCr1) & (rx ? kRe : kTe))) continue;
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
    reset_registers();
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
    if (reg(kBrr) == 0) return 0;
    // baud = fck / (16 * USARTDIV) with USARTDIV = BRR / 16.
    return static_cast<double>(pclk_hz()) / reg(kBrr);
}

// One frame: start bit, 8 or 9 data bits (parity included), 0.5 to 2 stop bits.
Ticks Usart::frame_ticks() const {
    static const unsigned half_stop[4] = {2, 1, 4, 3};
    unsigned halves = 2 * (1 + ((reg(kCr1) & kM) ? 9 : 8)) + half_stop[(reg(kCr2) >> 12) & 3];
    unsigned __int128 num = static_cast<unsigned __int128>(halves) * reg(kBrr) * kTicksPerSecond;
    uint64_t den = uint64_t{2} * pclk_hz();
    return static_cast<Ticks>((num + den - 1) / den);
}

void Usart::start_byte(uint8_t value) {
    shifting_ = true;
    reg(kSr) |= kTxe;  // the data register moved to the shift register
    reg(kSr) &= ~kTc;
    tx_busy_until_ = b_.now() + frame_ticks();
    Byte byte{b_.now(), value};
    if (record_) sent_.push_back(byte);
    for (auto& l : listeners_) l(byte);
    end_event_ = b_.events().schedule(
        tx_busy_until_, [this] { end_byte(); }, Owner::Mcu);
}

void Usart::end_byte() {
    end_event_ = 0;
    shifting_ = false;
    if (tdr_full_ && (reg(kCr1) & kUe) && (reg(kCr1) & kTe)) {
        tdr_full_ = false;
        start_byte(tdr_);
    } else {
        reg(kSr) |= kTc;
    }
}

void Usart::update_tx_line() {
    // An enabled transmitter idles high.
    PinId pin = tx_pin();
    b_.gpio(pin.port).set_af_level(pin.pin, (reg(kCr1) & kUe) && (reg(kCr1) & kTe));
}

std::string Usart::why_stuck(uint32_t offset, uint32_t) {
    std::string off = clock_off_reason(b_, gate());
    if (!off.empty()) return off;
    if (offset == 0x00 && !shifting_) {
        if (!(reg(kSr) & kTc) || !(reg(kSr) & kTxe)) {
            return (reg(kCr1) & kUe) && (reg(kCr1) & kTe)
                       ? "TC/TXE stay 0: nothing is being sent"
                       : "TC/TXE stay 0: the transmitter is off (CR1 UE and TE)";
        }
        return "nothing is being sent: no flag of the status register changes by itself";
    }
    return {};
}

// A loop waiting for TC or TXE jumps to the end of the byte on its second read.
uint32_t Usart::read_sr(uint32_t) {
    uint32_t sr = reg(kSr);
    bool waiting = shifting_ && (!(sr & kTc) || !(sr & kTxe));
    if (waiting) b_.holds_until(tx_busy_until_);
    if (waiting && polls_++ > 0) b_.poll_hint(tx_busy_until_);
    if (!waiting) polls_ = 0;
    return sr;
}

uint32_t Usart::read_dr(uint32_t) {
    reg(kSr) &= ~kRxne;
    return 0;  // nothing is ever received
}

void Usart::write(uint32_t offset, uint32_t value, unsigned) {
    if (!clocked()) return;
    polls_ = 0;
    write_register(offset, value);
}

void Usart::write_sr(uint32_t, uint32_t value) {
    reg(kSr) &= value | ~kSrClearable;
}

void Usart::write_dr(uint32_t, uint32_t value) {
    uint32_t cr1 = reg(kCr1);
    if (!(cr1 & kUe) || !(cr1 & kTe)) return;  // transmitter off: nothing goes out
    uint8_t byte = static_cast<uint8_t>(value);
    reg(kSr) &= ~kTc;
    if (!shifting_) {
        start_byte(byte);
    } else {
        // Waits for the shift register; a second write before then overwrites it.
        tdr_ = byte;
        tdr_full_ = true;
        reg(kSr) &= ~kTxe;
    }
}

void Usart::write_cr1(uint32_t offset, uint32_t value) {
    store(offset, value);
    update_tx_line();
    check_pins();
}

const std::vector<Usart::Byte>& Usart::sent() const {
    if (!record_)
        throw std::logic_error(std::string(name()) +
                               ": the bytes sent were not recorded "
                               "(record(true) first)");
    return sent_;
}

std::string Usart::text() const {
    std::string s;
    sent();
    s.reserve(sent_.size());
    for (const auto& byte : sent_) s += static_cast<char>(byte.value);
    return s;
}

}  // namespace vardo::sim

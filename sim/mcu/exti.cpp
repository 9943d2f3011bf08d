// External interrupt controller: edges on the pins AFIO routes to lines 0..15 set pending
// bits; pending and unmasked lines drive the NVIC lines of their group.
#include <bit>

#include "sim/board/wiring.h"
#include "sim/mcu/peripherals.h"

namespace vardo::sim {

namespace {
constexpr uint32_t kLines = 0x7FFFF;  // 19 lines: 0..15 pins, 16 PVD, 17 RTC alarm, 18 USB
}

namespace {
constexpr uint32_t kImr = 0x00, kRtsr = 0x08, kFtsr = 0x0C, kSwier = 0x10, kPr = 0x14;
}

Exti::Exti(Board& b) : Peripheral(b) {
    declare(Width::WordOnly, {ClockGate::Always, 0},
            {{kImr, "IMR", kReadWrite, 0, kLines},
             {0x04, "EMR", kReadWrite, 0, kLines},
             {kRtsr, "RTSR", kReadWrite, 0, kLines},
             {kFtsr, "FTSR", kReadWrite, 0, kLines},
             {kSwier, "SWIER", kReadWrite, 0, kLines, nullptr, writes<&Exti::write_swier>},
             {kPr, "PR", kReadWrite, 0, kLines, nullptr, writes<&Exti::write_pr>}});
    b_.pins().listen_all(&Pins::member<&Exti::on_pin, Exti>, this, armed_.data());
}

void Exti::reset() {
    reset_registers();
    update_irqs();
    update_armed();
}

void Exti::update_armed() {
    armed_.fill(0);
    const uint32_t lines = reg(kImr) & (reg(kRtsr) | reg(kFtsr)) & 0xFFFF;
    for (uint32_t todo = lines; todo; todo &= todo - 1) {
        const int line = std::countr_zero(todo);
        const int port = b_.afio().exti_port(line);
        if (port < Pins::kPorts) armed_[static_cast<size_t>(port)] |= uint16_t(1u << line);
    }
}

uint32_t Exti::pr() const {
    return reg(kPr);
}

void Exti::on_pin(PinId pin, bool level) {
    if (pin.pin < 0 || pin.pin > 15) return;
    uint32_t bit = 1u << pin.pin;
    // A masked line sets no pending bit (the interrupt mask gates the edge on its way to PR).
    if (!(reg(level ? kRtsr : kFtsr) & bit) || !(reg(kImr) & bit)) return;
    if (b_.afio().exti_port(pin.pin) == pin.port) raise(pin.pin);
}

void Exti::raise(int line) {
    reg(kPr) |= 1u << line;
    update_irqs();
}

// Lines 0..4 have an IRQ each (6..10); 5..9 share IRQ 23 and 10..15 share IRQ 40.
void Exti::update_irqs() {
    uint32_t req = reg(kPr) & reg(kImr);
    for (int line = 0; line < 5; ++line)
        b_.set_irq_line(wiring::kIrqExti0 + static_cast<unsigned>(line), (req >> line) & 1);
    b_.set_irq_line(wiring::kIrqExti9_5, req & 0x03E0);
    b_.set_irq_line(wiring::kIrqExti15_10, req & 0xFC00);
}

void Exti::write(uint32_t offset, uint32_t value, unsigned size) {
    Peripheral::write(offset, value & kLines, size);
    update_irqs();
    update_armed();
}

// A 0 -> 1 write on an unmasked line makes it pending.
void Exti::write_swier(uint32_t, uint32_t value) {
    uint32_t rising = value & ~reg(kSwier);
    reg(kSwier) |= value;
    reg(kPr) |= rising & reg(kImr);
}

// Write 1 to clear; clearing the pending bit also clears the software request.
void Exti::write_pr(uint32_t, uint32_t value) {
    reg(kPr) &= ~value;
    reg(kSwier) &= ~value;
}

}  // namespace vardo::sim

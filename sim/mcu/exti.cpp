// External interrupt controller: edges on the pins AFIO routes to lines 0..15 set pending
// bits; pending and unmasked lines drive the NVIC lines of their group.
#include "sim/board/wiring.h"
#include "sim/mcu/peripherals.h"

namespace vardo::sim {

namespace {
constexpr uint32_t kLines = 0x7FFFF;  // 19 lines: 0..15 pins, 16 PVD, 17 RTC alarm, 18 USB
}

Exti::Exti(Board& b) : b_(b) {
    declare(Width::WordOnly, {{0x00, "IMR", kReadWrite},
                              {0x04, "EMR", kReadWrite},
                              {0x08, "RTSR", kReadWrite},
                              {0x0C, "FTSR", kReadWrite},
                              {0x10, "SWIER", kReadWrite},
                              {0x14, "PR", kReadWrite}});
    b_.pins().listen_all([this](PinId pin, bool level) { on_pin(pin, level); });
}

void Exti::reset() {
    imr_ = emr_ = rtsr_ = ftsr_ = swier_ = pr_ = 0;
    update_irqs();
}

void Exti::on_pin(PinId pin, bool level) {
    if (pin.pin < 0 || pin.pin > 15) return;
    if (b_.afio().exti_port(pin.pin) != pin.port) return;
    uint32_t bit = 1u << pin.pin;
    // A masked line sets no pending bit (the interrupt mask gates the edge on its way to PR).
    if (((level ? rtsr_ : ftsr_) & bit) && (imr_ & bit)) raise(pin.pin);
}

void Exti::raise(int line) {
    pr_ |= 1u << line;
    update_irqs();
}

// Lines 0..4 have an IRQ each (6..10); 5..9 share IRQ 23 and 10..15 share IRQ 40.
void Exti::update_irqs() {
    uint32_t req = pr_ & imr_;
    for (int line = 0; line < 5; ++line)
        b_.set_irq_line(wiring::kIrqExti0 + static_cast<unsigned>(line), (req >> line) & 1);
    b_.set_irq_line(wiring::kIrqExti9_5, req & 0x03E0);
    b_.set_irq_line(wiring::kIrqExti15_10, req & 0xFC00);
}

uint32_t Exti::read(uint32_t offset, unsigned) {
    switch (offset) {
        case 0x00:
            return imr_;
        case 0x04:
            return emr_;
        case 0x08:
            return rtsr_;
        case 0x0C:
            return ftsr_;
        case 0x10:
            return swier_;
        case 0x14:
            return pr_;
    }
    return 0;
}

void Exti::write(uint32_t offset, uint32_t value, unsigned) {
    value &= kLines;
    switch (offset) {
        case 0x00:
            imr_ = value;
            break;
        case 0x04:
            emr_ = value;
            break;
        case 0x08:
            rtsr_ = value;
            break;
        case 0x0C:
            ftsr_ = value;
            break;
        case 0x10: {
            // A 0 -> 1 write on an unmasked line makes it pending.
            uint32_t rising = value & ~swier_;
            swier_ |= value;
            pr_ |= rising & imr_;
            break;
        }
        case 0x14:
            pr_ &= ~value;
            swier_ &= ~value;  // clearing the pending bit also clears the software request
            break;
    }
    update_irqs();
}

}  // namespace vardo::sim

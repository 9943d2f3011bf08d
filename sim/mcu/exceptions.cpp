// Exception taking on the PC build: the host is the CPU. The NVIC decides which interrupt
// is due; its handler is called from the host vector table, and on return the NVIC decides
// again.
#include "sim/mcu/board.h"
#include "sim/mcu/peripherals.h"

namespace vardo::sim {

void Board::set_handler(unsigned exception, Handler h) {
    if (exception >= handlers_.size())
        throw SimFault("exception " + std::to_string(exception) + " does not exist");
    handlers_[exception] = std::move(h);
}

void Board::set_irq_pending(unsigned irq) {
    nvic_->set_pending(irq);
}

void Board::set_irq_line(unsigned irq, bool level) {
    if (irq >= 64) throw SimFault("IRQ line " + std::to_string(irq) + " does not exist");
    uint64_t bit = uint64_t{1} << irq;
    bool was = irq_lines_ & bit;
    irq_lines_ = level ? (irq_lines_ | bit) : (irq_lines_ & ~bit);
    if (level && !was) nvic_->set_pending(irq);
}

void Board::take_exceptions() {
    for (;;) {
        if (primask_ || !nvic_->any_takeable()) return;
        int irq = nvic_->next_to_take(nvic_->execution_priority());
        if (irq < 0) {
            refused_ = {nvic_->takeable_mask(), nvic_->active_mask(), nvic_->priority_changes()};
            return;
        }
        unsigned exc = 16u + static_cast<unsigned>(irq);
        Handler* h = &handlers_[exc];
        if (!*h) {
            throw SimFault("interrupt " + std::to_string(irq) +
                           " taken but its vector holds no handler (endless loop on the chip)");
        }
        ++stats_.exceptions_taken;
        nvic_->clear_pending(static_cast<unsigned>(irq));
        nvic_->set_active(static_cast<unsigned>(irq), true);
        consume(12);  // exception entry: stacking and vector fetch
        struct Active {
            Nvic& n;
            unsigned irq;
            ~Active() { n.set_active(irq, false); }
        } guard{*nvic_, static_cast<unsigned>(irq)};
        (*h)();
        if (irq_line(static_cast<unsigned>(irq))) nvic_->set_pending(static_cast<unsigned>(irq));
        consume(10);  // exception return
    }
}

}  // namespace vardo::sim

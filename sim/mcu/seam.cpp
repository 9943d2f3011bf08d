// The firmware's side of the bus on the PC (see firmware/chip/stm32f103.h): the C functions
// its chip header calls for every register access and core operation, and the path each
// takes through the board (cost in time, busy-wait detection, interrupts, the core's own
// operations). One unit, so that the per-access path inlines into the seam.
#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "firmware/chip/stm32f103.h"
#include "sim/mcu/board.h"
#include "sim/mcu/peripherals.h"

namespace vardo::sim {

// The common case, nothing to take, without the call; and nothing new since the last look
// found every candidate held back by priority (the encoder interrupts during the control
// cycle), without arbitrating again.
void Board::dispatch() {
    if (primask_) return;
    const uint64_t cand = nvic_->takeable_mask();
    if (!cand) return;
    if (cand == refused_.takeable && nvic_->active_mask() == refused_.active &&
        nvic_->priority_changes() == refused_.priorities)
        return;
    take_exceptions();
}

void Board::note_repeated_read(Poll& p, uint32_t addr, uint32_t value) {
    if (++p.reads < 3) return;
    if (!p.asked) {
        p.asked = true;
        p.why = stuck_reason(addr, value);
    }
    if (p.why.empty()) return;
    if (now_ - p.since >= kHangTime) hang(addr, value, p.since, p.why);
    // A thousand reads of a value that cannot change: a loop for sure. Until then the reads
    // take their own time, so code that merely reads a register a few times is not moved.
    if (p.reads >= kPollReads) poll_hint(std::min(events_.next_time(), p.since + kHangTime));
}

void Board::poll_hint(Ticks t) {
    poll_until_ = std::min(poll_until_, std::max(t, now_));
}

uint32_t Board::cpu_read(uint32_t addr, unsigned size) {
    return charged_read(addr, size, [this, addr] {
        if (access_time_) access_time_(access_time_ctx_, *this, addr, 0);
    });
}

void Board::cpu_write(uint32_t addr, uint32_t value, unsigned size) {
    charged_write(addr, value, size, [this, addr] {
        if (access_time_) access_time_(access_time_ctx_, *this, addr, 1);
    });
}

void Board::consume_events(Ticks n) {
    Ticks target = now_ + n;
    while (events_.next_time() <= target) {
        now_ = std::max(now_, events_.next_time());
        events_.run_one(now_);
    }
    now_ = target;
}

void Board::run_until(Ticks t) {
    if (in_run_) t = std::min(t, end_);
    if (t == kNever) throw SimFault("the firmware waits for something that never happens");
    dispatch();
    while (now_ < t) {
        Ticks next = events_.next_time();
        if (next > t) {
            now_ = t;
            break;
        }
        now_ = std::max(now_, next);
        events_.run_one(now_);
        dispatch();
    }
    dispatch();
}

void Board::core_op(unsigned op, uint32_t arg) {
    (void)arg;
    if (access_time_) access_time_(access_time_ctx_, *this, op, 2);
    switch (op) {
        case VARDO_CORE_CPSID:
            primask_ = true;
            break;
        case VARDO_CORE_CPSIE:
            primask_ = false;
            dispatch();
            break;
        case VARDO_CORE_WFI:
            if (scb_->scr() & (1u << 2)) {  // SLEEPDEEP
                if (pwr_standby_selected(*simple_[1])) throw StandbyEntered{};
                throw SimFault(
                    "wait for interrupt with SCB_SCR SLEEPDEEP and PWR_CR PDDS clear: stop mode, "
                    "which this board model does not run");
            }
            [[fallthrough]];
        case VARDO_CORE_IDLE: {
            // Nothing to do until the next event: jump there.
            Ticks next = events_.next_time();
            if (next == kNever && in_run_) next = end_;
            run_until(std::max(next, now_ + 1));
            break;
        }
        case VARDO_CORE_DSB:
        case VARDO_CORE_NOP:
        case VARDO_CORE_MSR_MSP:
            consume(1);
            dispatch();
            break;
        default:
            throw SimFault("unknown core operation " + std::to_string(op));
    }
    check_end();
}

}  // namespace vardo::sim

// ---- the C seam ----------------------------------------------------------------------------

extern "C" {

uintptr_t vardo_io_window(void) {
    // 4 GiB of reserved, inaccessible address space: a proxy's offset in it is the chip
    // address it stands for; any direct access to it faults.
    static const uintptr_t base = [] {
        void* p = mmap(nullptr, 1ull << 32, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                       -1, 0);
        if (p == MAP_FAILED) {
            std::fprintf(stderr, "vardo: cannot reserve the register window\n");
            std::abort();
        }
        return reinterpret_cast<uintptr_t>(p);
    }();
    return base;
}

uint32_t vardo_io_read(uint32_t addr, unsigned size) {
    return vardo::sim::Board::current().cpu_read(addr, size);
}

void vardo_io_write(uint32_t addr, uint32_t value, unsigned size) {
    vardo::sim::Board::current().cpu_write(addr, value, size);
}

void vardo_core_op(unsigned op, uint32_t arg) {
    vardo::sim::Board::current().core_op(op, arg);
}
}

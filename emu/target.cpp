#include "emu/target.h"

#include "sim/board/wiring.h"

namespace vardo::emu {

namespace {
constexpr unsigned kControlCycle = sim::wiring::exception(sim::wiring::kSensorIrq);
}

EmulatedImage::EmulatedImage(const std::string& path) : image_(ElfImage::load(path)) {
    // What the core needs of an image (its segments in flash, the stack and heap symbols
    // of this project's linker script) is checked now, on a board of its own, so that a
    // foreign image is refused before a run rather than failing inside one.
    sim::Board trial;
    CortexM3 core(trial, image_);
}

std::string EmulatedImage::name() const {
    return image_.path() + " on the emulated Cortex-M3";
}

void EmulatedImage::bind(sim::Board& b, std::function<void()> on_control_cycle) {
    core_.reset();
    core_ = std::make_unique<CortexM3>(b, image_);
    core_->on_exception([fn = std::move(on_control_cycle)](const ExceptionEvent& e) {
        if (fn && e.kind != ExceptionEvent::Return && e.exception == kControlCycle) fn();
    });
}

sim::Board::Result EmulatedImage::run(sim::Board&, sim::Ticks until) {
    if (!core_) return {"the image was never bound to a board", true, 0};
    core_->set_exact(exact_ || gdb_);
    RunResult r = gdb_ ? gdb_->run(*core_, until) : core_->run(until);
    return {r.reason, r.failure, r.end, r.killed};
}

}  // namespace vardo::emu

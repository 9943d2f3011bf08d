// The flashed image as the firmware of a scenario run: Vardo.elf on the emulated Cortex-M3,
// in place of the firmware linked into the PC program.
#pragma once

#include <memory>
#include <string>

#include "emu/cortex_m3.h"
#include "emu/elf_image.h"
#include "emu/gdb_server.h"
#include "sim/run/run.h"

namespace vardo::emu {

class EmulatedImage : public sim::FirmwareTarget {
  public:
    // Reads the image and tries it on a core of its own; throws std::runtime_error when it
    // cannot be read or is not an image this core runs.
    explicit EmulatedImage(const std::string& path);
    std::string name() const override;
    void bind(sim::Board& b, std::function<void()> on_control_cycle) override;
    sim::Board::Result run(sim::Board& b, sim::Ticks until) override;
    // The core of the last bind (nullptr before), for figures after a run.
    CortexM3* core() { return core_.get(); }
    const ElfImage& image() const { return image_; }
    // Runs under this GDB server from now on (nullptr: freely).
    void debug_with(GdbServer* server) { gdb_ = server; }
    // Every instruction executed (true), or the microsecond wait done as a whole where that
    // is proven to end the same (false, the default). Under a debugger every instruction runs.
    void set_exact(bool exact) { exact_ = exact; }

  private:
    ElfImage image_;
    std::unique_ptr<CortexM3> core_;
    GdbServer* gdb_ = nullptr;
    bool exact_ = false;
};

}  // namespace vardo::emu

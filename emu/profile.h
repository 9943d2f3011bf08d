// Where the image spends its cycles, in the segments the PC build charges
// (sim/firmware/cycle_charge.h): every executed cycle (the clock's jumps over polling loops
// left out) goes to the firmware function running, library code counting as its caller's,
// and a function's time is cut at its events — a register access, a call of another
// firmware function, a return. Exception entry and return are the board's own cost on the
// PC and are left out here.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "emu/cortex_m3.h"
#include "emu/elf_image.h"

namespace vardo::emu {

// The firmware's own functions in an image (names as firmware_function_name gives them,
// sorted, each once).
std::vector<std::string> firmware_functions(const ElfImage& image);
// A hash of the firmware functions' code and names: a cycle table measured on another
// image does not match.
uint64_t firmware_code_hash(const ElfImage& image);

// The segments measured, over one run or several.
struct CycleProfile {
    std::vector<std::string> functions;  // firmware_functions of the image
    std::vector<bool> handlers;          // entered as an exception
    // (calling context, function, previous event, event) -> (cycles, occurrences)
    std::map<std::tuple<uint64_t, int, uint64_t, uint64_t>, std::pair<uint64_t, uint32_t>> segments;
    uint64_t attributed = 0;    // cycles given to a segment
    uint64_t unattributed = 0;  // cycles run outside any firmware function (start-up)
    // The table as sim/firmware/cycle_table.inc holds it; `command` is how it was made.
    std::string table(const ElfImage& image, const std::string& command) const;
};

class Profile : public ExecutionObserver {
  public:
    // Watches `core` from now on (until destroyed or the core is), adding to `into`.
    Profile(CortexM3& core, CycleProfile& into);
    ~Profile() override;
    Profile(const Profile&) = delete;
    Profile& operator=(const Profile&) = delete;

    void on_block(uint32_t address) override;
    void on_access(uint32_t address, bool write) override;

  private:
    struct Frame {
        int function;   // index in functions_, -1 for an exception's entry
        uint32_t ret;   // where it returns to
        int owner;      // the frame whose segments its cycles are (itself, or a caller's)
        uint64_t prev;  // the event that began the owner's current segment
        uint64_t acc;   // cycles of the current segment
        uint64_t context;
    };
    void flush();
    void event(Frame& f, uint64_t ev);
    void leave_exception(bool pop_marker, uint64_t discount);
    void on_exception(const ExceptionEvent& e);

    CortexM3& core_;
    std::weak_ptr<Profile*> alive_;
    CycleProfile& p_;
    std::unordered_map<uint32_t, int> entries_;  // function entry address -> index
    int main_ = -1;
    std::vector<Frame> frames_;
    uint64_t last_ = 0;
    bool entering_handler_ = false;
    uint64_t start_up_mark_ = 0;
};

}  // namespace vardo::emu

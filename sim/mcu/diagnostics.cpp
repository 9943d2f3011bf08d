// Hang diagnostics: why a register the firmware keeps reading cannot change, and the report
// that names the firmware routine, the register, its value and the reason.
#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>

#include "sim/mcu/board.h"
#include "sim/mcu/memory_map.h"

namespace vardo::sim {

namespace {

// The first function up the stack that is not the board model: the firmware routine that
// made the access. Needs the program's symbols exported (linked with -rdynamic).
std::string firmware_caller() {
    void* frames[48];
    int n = backtrace(frames, 48);
    for (int i = 1; i < n; ++i) {
        Dl_info info;
        if (!dladdr(frames[i], &info) || !info.dli_sname) continue;
        int status = 0;
        char* dem = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
        std::string name = (status == 0 && dem) ? dem : info.dli_sname;
        std::free(dem);
        if (name.rfind("vardo::sim::", 0) == 0 || name.rfind("vardo_io_", 0) == 0 ||
            name.rfind("vardo_reg<", 0) == 0 || name.rfind("vardo_core_op", 0) == 0)
            continue;
        // The firmware's main and fputc carry a prefix on the PC.
        if (name.rfind("vardo_fw_", 0) == 0) name = name.substr(9);
        return name;
    }
    return "the firmware (caller not found: link with -rdynamic to name it)";
}

}  // namespace

// The model's reason the register at addr cannot change from value (empty: it may).
std::string Board::stuck_reason(uint32_t addr, uint32_t value) const {
    uint32_t word = is_bitband(addr) ? bitband_word(addr) : addr;
    const Region* r = fast_region(word);
    if (!r) {
        auto it = std::upper_bound(regions_.begin(), regions_.end(), word,
                                   [](uint32_t a, const Region& g) { return a < g.base; });
        if (it != regions_.begin() && word - std::prev(it)->base < std::prev(it)->size)
            r = &*std::prev(it);
    }
    if (!r) return {};
    // Through a bit-band alias only the one bit is known.
    uint32_t v = is_bitband(addr) ? value << bitband_bit(addr) : value;
    return r->p->why_stuck(word - r->base, v);
}

void Board::hang(uint32_t addr, uint32_t value, Ticks since, const std::string& why) {
    char secs[32];
    std::snprintf(secs, sizeof secs, "%.3f", seconds(now_ - since));
    throw HangFault("hang: " + firmware_caller() + " has read " + describe_address(addr) + " = " +
                    hex8(value) + " for " + secs + " s of virtual time: " + why);
}

}  // namespace vardo::sim

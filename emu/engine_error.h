// Small helpers shared by the files that call the emulation engine.
#pragma once

#include <unicorn/unicorn.h>

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace vardo::emu {

inline std::string hex(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08X", v);
    return b;
}

// An engine call that failed is an error of the emulator, named with what it was doing.
inline void check(uc_err e, const char* what) {
    if (e != UC_ERR_OK)
        throw std::runtime_error(std::string("emulator: ") + what + ": " + uc_strerror(e));
}

}  // namespace vardo::emu

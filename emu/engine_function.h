// What the emulator's stand-ins for the engine's own functions share (ram_writes.cpp,
// reg_file.cpp, region_lookup.cpp): the engine's function behind the one they hide, and
// whether the engine loaded is the version they were written against.
#pragma once

#include <dlfcn.h>
#include <unicorn/unicorn.h>

#include <cstdio>
#include <cstdlib>

namespace vardo::emu {

// The engine's function `name`, which a stand-in of the same name hides; a missing one ends
// the program (the stand-in cannot do its work without it).
template <typename Fn>
Fn engine_function(const char* name) {
    void* f = dlsym(RTLD_NEXT, name);
    if (!f) {
        std::fprintf(stderr, "emulator: the engine has no %s\n", name);
        std::abort();
    }
    return reinterpret_cast<Fn>(f);
}

// The engine loaded (not only the header built against) is 2.0.1.
inline bool engine_is_2_0_1() {
    static const bool known = [] {
        unsigned major = 0, minor = 0;
        const unsigned v = uc_version(&major, &minor);
        return major == 2 && minor == 0 && ((v >> 8) & 0xFF) == 1;
    }();
    return known;
}

}  // namespace vardo::emu

// The engine's look-up of the memory region at an address, remembered per 1 KiB page (see
// region_lookup.cpp; built with the CMake option VARDO_EMU_REGION_CACHE, else this does
// nothing).
#pragma once

namespace vardo::emu {

// An engine's regions were mapped, or an engine is closed: what is remembered is forgotten,
// in every thread.
void region_lookup_forget();

}  // namespace vardo::emu

// The firmware's side of the bus (see firmware/chip/stm32f103.h): the C functions its chip
// header calls for every register access and core operation.
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>

#include "firmware/chip/stm32f103.h"
#include "sim/mcu/board.h"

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

// The Unicorn engine loaded when the emulated core first calls it, not at program start.
//
// The engine is a large library (about 80,000 relocations, bound at load): linked as usual,
// the dynamic loader spends some 15-20 ms on it at every start of every program that holds
// the emulator, whether the run uses it (--image) or not. A campaign starts one process per
// short run, so that is paid thousands of times for nothing.
//
// Each of the engine's functions is defined here as a stub that jumps through a slot. The
// first call of any of them loads the engine (globally, so that the functions this program
// puts in place of some of the engine's own, see ram_writes.cpp, still take their place),
// fills every slot and goes on as if called directly: the stubs keep every argument
// register (the engine has variadic functions), so any signature passes through unchanged.
// A missing engine is then reported where it is needed, naming the library.
//
// x86-64 only; elsewhere the engine is linked as usual (emu/CMakeLists.txt).
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

#ifndef VARDO_UNICORN_SONAME
#error "VARDO_UNICORN_SONAME: the engine library's name, set by emu/CMakeLists.txt"
#endif

// Every function the engine's header exports, in slot order.
#define VARDO_UC_FUNCTIONS(X)         \
    X(0, uc_version)                  \
    X(1, uc_arch_supported)           \
    X(2, uc_open)                     \
    X(3, uc_close)                    \
    X(4, uc_query)                    \
    X(5, uc_ctl)                      \
    X(6, uc_errno)                    \
    X(7, uc_strerror)                 \
    X(8, uc_reg_write)                \
    X(9, uc_reg_read)                 \
    X(10, uc_reg_write_batch)         \
    X(11, uc_reg_read_batch)          \
    X(12, uc_mem_write)               \
    X(13, uc_mem_read)                \
    X(14, uc_emu_start)               \
    X(15, uc_emu_stop)                \
    X(16, uc_hook_add)                \
    X(17, uc_hook_del)                \
    X(18, uc_mem_map)                 \
    X(19, uc_mem_map_ptr)             \
    X(20, uc_mmio_map)                \
    X(21, uc_mem_unmap)               \
    X(22, uc_mem_protect)             \
    X(23, uc_mem_regions)             \
    X(24, uc_context_alloc)           \
    X(25, uc_free)                    \
    X(26, uc_context_save)            \
    X(27, uc_context_reg_write)       \
    X(28, uc_context_reg_read)        \
    X(29, uc_context_reg_write_batch) \
    X(30, uc_context_reg_read_batch)  \
    X(31, uc_context_restore)         \
    X(32, uc_context_size)            \
    X(33, uc_context_free)

namespace {
#define VARDO_UC_NAME(i, name) #name,
constexpr const char* kNames[] = {VARDO_UC_FUNCTIONS(VARDO_UC_NAME)};
#undef VARDO_UC_NAME
constexpr unsigned kFunctions = sizeof kNames / sizeof kNames[0];
}  // namespace

extern "C" {
// The engine's functions once loaded; zero until then. Read by the stubs below.
[[gnu::visibility("hidden")]] void* vardo_uc_slots[kFunctions];

// Loads the engine and fills every slot; the address of function i. Called by a stub with
// the arguments of the call saved.
[[gnu::visibility("hidden")]] void* vardo_uc_load(unsigned i) {
    static void* const engine = [] {
        void* h = dlopen(VARDO_UNICORN_SONAME, RTLD_NOW | RTLD_GLOBAL);
        if (!h) {
            std::fprintf(stderr, "emulator: cannot load the Unicorn engine (%s): %s\n",
                         VARDO_UNICORN_SONAME, dlerror());
            std::abort();
        }
        return h;
    }();
    for (unsigned k = 0; k < kFunctions; ++k) {
        if (vardo_uc_slots[k]) continue;
        void* f = dlsym(engine, kNames[k]);
        if (!f) {
            std::fprintf(stderr, "emulator: the Unicorn engine has no %s\n", kNames[k]);
            std::abort();
        }
        __atomic_store_n(&vardo_uc_slots[k], f, __ATOMIC_RELEASE);
    }
    return vardo_uc_slots[i];
}
}

// A stub: jump through its slot if filled, else load with the arguments saved (the six
// integer registers, %rax for a variadic call's vector count, %xmm0-7) and jump to the
// function. %r11 is free at a call on this ABI.
// clang-format off
#define VARDO_UC_STUB(i, name)                                  \
    ".globl " #name "\n"                                        \
    ".type " #name ", @function\n"                              \
    #name ":\n"                                                 \
    "    movq vardo_uc_slots+8*" #i "(%rip), %r11\n"            \
    "    testq %r11, %r11\n"                                    \
    "    jz 1f\n"                                               \
    "    jmp *%r11\n"                                           \
    "1:  movl $" #i ", %r11d\n"                                 \
    "    jmp vardo_uc_lazy\n"                                   \
    ".size " #name ", .-" #name "\n"
// clang-format on

asm(".text\n"
    ".p2align 4\n"
    ".type vardo_uc_lazy, @function\n"
    "vardo_uc_lazy:\n"
    "    pushq %rbp\n"
    "    movq %rsp, %rbp\n"
    "    pushq %rdi\n"
    "    pushq %rsi\n"
    "    pushq %rdx\n"
    "    pushq %rcx\n"
    "    pushq %r8\n"
    "    pushq %r9\n"
    "    pushq %rax\n"
    "    subq $136, %rsp\n"  // eight vector registers, and %rsp aligned to 16 for the call
    "    movdqu %xmm0, 0(%rsp)\n"
    "    movdqu %xmm1, 16(%rsp)\n"
    "    movdqu %xmm2, 32(%rsp)\n"
    "    movdqu %xmm3, 48(%rsp)\n"
    "    movdqu %xmm4, 64(%rsp)\n"
    "    movdqu %xmm5, 80(%rsp)\n"
    "    movdqu %xmm6, 96(%rsp)\n"
    "    movdqu %xmm7, 112(%rsp)\n"
    "    movl %r11d, %edi\n"
    "    call vardo_uc_load\n"
    "    movq %rax, %r11\n"
    "    movdqu 0(%rsp), %xmm0\n"
    "    movdqu 16(%rsp), %xmm1\n"
    "    movdqu 32(%rsp), %xmm2\n"
    "    movdqu 48(%rsp), %xmm3\n"
    "    movdqu 64(%rsp), %xmm4\n"
    "    movdqu 80(%rsp), %xmm5\n"
    "    movdqu 96(%rsp), %xmm6\n"
    "    movdqu 112(%rsp), %xmm7\n"
    "    addq $136, %rsp\n"
    "    popq %rax\n"
    "    popq %r9\n"
    "    popq %r8\n"
    "    popq %rcx\n"
    "    popq %rdx\n"
    "    popq %rsi\n"
    "    popq %rdi\n"
    "    popq %rbp\n"
    "    jmp *%r11\n"
    ".size vardo_uc_lazy, .-vardo_uc_lazy\n" VARDO_UC_FUNCTIONS(VARDO_UC_STUB));

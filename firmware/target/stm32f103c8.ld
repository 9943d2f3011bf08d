/* Memory layout of the STM32F103C8: 64 KiB of flash at 0x08000000, 20 KiB of RAM at
 * 0x20000000. Flash: vector table, code, constants, initial values of the variables.
 * RAM, from the bottom: initialised variables, zeroed variables, the heap, the stack;
 * the initial stack pointer is the top of the stack block.
 *
 * Heap and stack are sized for newlib-nano's formatted output with %f, which the
 * control-cycle interrupt uses for its telemetry (bench/stack-usage and bench/heap-usage
 * print the figures behind these numbers):
 *  - heap: the C library's stream set-up and dtoa's big-number blocks; stdout is
 *    unbuffered, so no 1 KiB stream buffer is taken;
 *  - stack: start-up and main's deepest call, plus a printf inside an interrupt taken from
 *    main's idle loop, with at least a quarter of the block to spare.
 */

ENTRY(Reset_Handler)

MEMORY
{
    FLASH (rx)  : ORIGIN = 0x08000000, LENGTH = 64K
    RAM   (rwx) : ORIGIN = 0x20000000, LENGTH = 20K
}

__heap_size  = 0x800;
__stack_size = 0x1000;

SECTIONS
{
    .isr_vector : ALIGN(4)
    {
        KEEP(*(.isr_vector))
    } > FLASH

    .text : ALIGN(4)
    {
        *(.text .text.* .gnu.linkonce.t.*)
        *(.glue_7 .glue_7t .vfp11_veneer .v4_bx)
        *(.rodata .rodata.* .gnu.linkonce.r.*)
        KEEP(*(.init))
        KEEP(*(.fini))
        . = ALIGN(4);
    } > FLASH

    .ARM.extab : { *(.ARM.extab* .gnu.linkonce.armextab.*) } > FLASH
    .ARM.exidx :
    {
        __exidx_start = .;
        *(.ARM.exidx* .gnu.linkonce.armexidx.*)
        __exidx_end = .;
    } > FLASH

    /* Constructors of static objects; the start-up runs them before main. */
    .init_array : ALIGN(4)
    {
        __preinit_array_start = .;
        KEEP(*(.preinit_array))
        __preinit_array_end = .;
        __init_array_start = .;
        KEEP(*(SORT(.init_array.*)))
        KEEP(*(.init_array))
        __init_array_end = .;
    } > FLASH

    /* Destructors never run: main does not return. */
    /DISCARD/ : { *(.fini_array*) }

    /* The linker's build id, which names this image (vardo-sim --version prints it): kept in
       the file, never loaded. */
    .note.gnu.build-id 0 (INFO) : { KEEP(*(.note.gnu.build-id)) }

    .data : ALIGN(4)
    {
        __data_start__ = .;
        *(.data .data.* .gnu.linkonce.d.*)
        . = ALIGN(4);
        __data_end__ = .;
    } > RAM AT > FLASH
    __data_load__ = LOADADDR(.data);

    .bss (NOLOAD) : ALIGN(4)
    {
        __bss_start__ = .;
        *(.bss .bss.* .gnu.linkonce.b.*)
        *(COMMON)
        . = ALIGN(4);
        __bss_end__ = .;
    } > RAM

    .heap (NOLOAD) : ALIGN(8)
    {
        __heap_start__ = .;
        . += __heap_size;
        __heap_end__ = .;
    } > RAM

    .stack (NOLOAD) : ALIGN(8)
    {
        __stack_limit__ = .;
        . += __stack_size;
        __stack_top__ = .;
    } > RAM

    /* newlib's names for the end of the variables. */
    end = __heap_start__;
    _end = __heap_start__;

    .ARM.attributes 0 : { *(.ARM.attributes) }
}

/* The image's budget within the chip: 48 KiB of flash, 8 KiB of RAM with heap and stack. */
ASSERT(__data_load__ + SIZEOF(.data) - ORIGIN(FLASH) <= 48K,
       "Vardo: the image exceeds its 48 KiB flash budget")
ASSERT(__stack_top__ - ORIGIN(RAM) <= 8K,
       "Vardo: variables, heap and stack exceed the 8 KiB RAM budget")

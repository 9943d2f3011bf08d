// STM32F103 (medium density) register layer, written from the reference manual
// (RM0008) and the Cortex-M3 technical reference manual.
//
// The only file that knows how a register is reached. Firmware code writes registers
// under the chip's names (RCC->APB2ENR |= 1 << 2; PBout(9) = 1;) and this header decides
// what that means:
//  - on the MCU a register is a volatile word at its real address;
//  - on the PC (VARDO_HOST) it is a 4-byte proxy inside a reserved, inaccessible host
//    window; the proxy's offset in the window is the real address, and every read or
//    write is a call into the board model with that address (bit-band aliases included).
#ifndef VARDO_CHIP_STM32F103_H
#define VARDO_CHIP_STM32F103_H

#include <stdint.h>

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef int16_t s16;
typedef int32_t s32;
typedef int8_t s8;

#if defined(VARDO_HOST)

extern "C" {
// Board model entry points (sim/mcu). size is 1, 2 or 4 bytes.
uint32_t vardo_io_read(uint32_t addr, unsigned size);
void vardo_io_write(uint32_t addr, uint32_t value, unsigned size);
// Base of the host window whose byte offsets are the chip's addresses. Always the same
// value: the compiler may fold window + address - window to the address.
uintptr_t vardo_io_window(void) __attribute__((const));
// Core instructions and the idle hook.
void vardo_core_op(unsigned op, uint32_t arg);
}

enum : unsigned {
    VARDO_CORE_WFI = 1,
    VARDO_CORE_CPSID = 2,
    VARDO_CORE_CPSIE = 3,
    VARDO_CORE_MSR_MSP = 4,
    VARDO_CORE_DSB = 5,
    VARDO_CORE_IDLE = 6,
    VARDO_CORE_NOP = 7,
};

// A register of the chip seen from the PC: no storage of its own, only an address.
template <typename T>
class vardo_reg {
  public:
    vardo_reg(const vardo_reg&) = delete;
    uint32_t address() const {
        return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this) - vardo_io_window());
    }
    operator T() const { return static_cast<T>(vardo_io_read(address(), sizeof(T))); }
    vardo_reg& operator=(T v) {
        vardo_io_write(address(), v, sizeof(T));
        return *this;
    }
    vardo_reg& operator=(const vardo_reg& o) { return *this = static_cast<T>(o); }
    vardo_reg& operator|=(T v) { return *this = static_cast<T>(static_cast<T>(*this) | v); }
    vardo_reg& operator&=(T v) { return *this = static_cast<T>(static_cast<T>(*this) & v); }
    vardo_reg& operator^=(T v) { return *this = static_cast<T>(static_cast<T>(*this) ^ v); }
    vardo_reg& operator+=(T v) { return *this = static_cast<T>(static_cast<T>(*this) + v); }
    vardo_reg& operator-=(T v) { return *this = static_cast<T>(static_cast<T>(*this) - v); }

  private:
    T never_accessed_;
};
typedef vardo_reg<uint32_t> reg32;
typedef vardo_reg<uint8_t> reg8;

#define VARDO_AT(type, addr) (reinterpret_cast<type*>(vardo_io_window() + (uint32_t)(addr)))

#else  // MCU

typedef volatile uint32_t reg32;
typedef volatile uint8_t reg8;
#define VARDO_AT(type, addr) ((type*)(uint32_t)(addr))

#endif

// ---- Register blocks --------------------------------------------------------------------

typedef struct {
    reg32 CR, CFGR, CIR, APB2RSTR, APB1RSTR, AHBENR, APB2ENR, APB1ENR, BDCR, CSR;
} RCC_TypeDef;

typedef struct {
    reg32 ACR, KEYR, OPTKEYR, SR, CR, AR, RESERVED, OBR, WRPR;
} FLASH_TypeDef;

typedef struct {
    reg32 CRL, CRH, IDR, ODR, BSRR, BRR, LCKR;
} GPIO_TypeDef;

typedef struct {
    reg32 EVCR, MAPR;
    reg32 EXTICR[4];
    reg32 RESERVED0;
    reg32 MAPR2;
} AFIO_TypeDef;

typedef struct {
    reg32 IMR, EMR, RTSR, FTSR, SWIER, PR;
} EXTI_TypeDef;

typedef struct {
    reg32 CR1, CR2, SMCR, DIER, SR, EGR, CCMR1, CCMR2, CCER, CNT, PSC, ARR, RCR;
    reg32 CCR1, CCR2, CCR3, CCR4, BDTR, DCR, DMAR;
} TIM_TypeDef;

typedef struct {
    reg32 SR, DR, BRR, CR1, CR2, CR3, GTPR;
} USART_TypeDef;

typedef struct {
    reg32 SR, CR1, CR2, SMPR1, SMPR2, JOFR1, JOFR2, JOFR3, JOFR4, HTR, LTR;
    reg32 SQR1, SQR2, SQR3, JSQR, JDR1, JDR2, JDR3, JDR4, DR;
} ADC_TypeDef;

typedef struct {
    reg32 CR, CSR;
} PWR_TypeDef;

typedef struct {
    reg32 CTRL, LOAD, VAL, CALIB;
} SysTick_Type;

typedef struct {
    reg32 ISER[8];
    reg32 RESERVED0[24];
    reg32 ICER[8];
    reg32 RESERVED1[24];
    reg32 ISPR[8];
    reg32 RESERVED2[24];
    reg32 ICPR[8];
    reg32 RESERVED3[24];
    reg32 IABR[8];
    reg32 RESERVED4[56];
    reg8 IP[240];
    reg32 RESERVED5[644];
    reg32 STIR;
} NVIC_Type;

typedef struct {
    reg32 CPUID, ICSR, VTOR, AIRCR, SCR, CCR;
    reg8 SHP[12];
    reg32 SHCSR, CFSR, HFSR, DFSR, MMFAR, BFAR, AFSR;
} SCB_Type;

// ---- Addresses ----------------------------------------------------------------------------

#define PERIPH_BASE 0x40000000u
#define TIM2_BASE (PERIPH_BASE + 0x00000u)
#define TIM3_BASE (PERIPH_BASE + 0x00400u)
#define TIM4_BASE (PERIPH_BASE + 0x00800u)
#define USART3_BASE (PERIPH_BASE + 0x04800u)
#define PWR_BASE (PERIPH_BASE + 0x07000u)
#define AFIO_BASE (PERIPH_BASE + 0x10000u)
#define EXTI_BASE (PERIPH_BASE + 0x10400u)
#define GPIOA_BASE (PERIPH_BASE + 0x10800u)
#define GPIOB_BASE (PERIPH_BASE + 0x10C00u)
#define GPIOC_BASE (PERIPH_BASE + 0x11000u)
#define GPIOD_BASE (PERIPH_BASE + 0x11400u)
#define GPIOE_BASE (PERIPH_BASE + 0x11800u)
#define GPIOF_BASE (PERIPH_BASE + 0x11C00u)
#define GPIOG_BASE (PERIPH_BASE + 0x12000u)
#define ADC1_BASE (PERIPH_BASE + 0x12400u)
#define USART1_BASE (PERIPH_BASE + 0x13800u)
#define RCC_BASE (PERIPH_BASE + 0x21000u)
#define FLASH_R_BASE (PERIPH_BASE + 0x22000u)
#define SCS_BASE 0xE000E000u
#define SysTick_BASE (SCS_BASE + 0x0010u)
#define NVIC_BASE (SCS_BASE + 0x0100u)
#define SCB_BASE (SCS_BASE + 0x0D00u)

#define RCC VARDO_AT(RCC_TypeDef, RCC_BASE)
#define FLASH VARDO_AT(FLASH_TypeDef, FLASH_R_BASE)
#define GPIOA VARDO_AT(GPIO_TypeDef, GPIOA_BASE)
#define GPIOB VARDO_AT(GPIO_TypeDef, GPIOB_BASE)
#define GPIOC VARDO_AT(GPIO_TypeDef, GPIOC_BASE)
#define GPIOD VARDO_AT(GPIO_TypeDef, GPIOD_BASE)
#define GPIOE VARDO_AT(GPIO_TypeDef, GPIOE_BASE)
#define GPIOF VARDO_AT(GPIO_TypeDef, GPIOF_BASE)
#define GPIOG VARDO_AT(GPIO_TypeDef, GPIOG_BASE)
#define AFIO VARDO_AT(AFIO_TypeDef, AFIO_BASE)
#define EXTI VARDO_AT(EXTI_TypeDef, EXTI_BASE)
#define TIM2 VARDO_AT(TIM_TypeDef, TIM2_BASE)
#define TIM3 VARDO_AT(TIM_TypeDef, TIM3_BASE)
#define TIM4 VARDO_AT(TIM_TypeDef, TIM4_BASE)
#define USART1 VARDO_AT(USART_TypeDef, USART1_BASE)
#define USART3 VARDO_AT(USART_TypeDef, USART3_BASE)
#define ADC1 VARDO_AT(ADC_TypeDef, ADC1_BASE)
#define PWR VARDO_AT(PWR_TypeDef, PWR_BASE)
#define SysTick VARDO_AT(SysTick_Type, SysTick_BASE)
#define NVIC VARDO_AT(NVIC_Type, NVIC_BASE)
#define SCB VARDO_AT(SCB_Type, SCB_BASE)

// Bits named by the drivers.
#define RCC_APB2ENR_IOPBEN (1u << 3)

// ---- Bit-band -----------------------------------------------------------------------------
// The alias word of bit b of the word at r: writing 0/1 clears/sets only that bit, reading
// gives 0 or 1.
#define BITBAND(r, b) \
    (((r)&0xF0000000u) + 0x2000000u + (((r)&0xFFFFFu) << 5) + ((uint32_t)(b) << 2))
#define BIT_ADDR(r, b) (*VARDO_AT(reg32, BITBAND((r), (b))))

#define GPIO_IDR(base) ((base) + 8u)
#define GPIO_ODR(base) ((base) + 12u)

#define PAout(n) BIT_ADDR(GPIO_ODR(GPIOA_BASE), n)
#define PAin(n) BIT_ADDR(GPIO_IDR(GPIOA_BASE), n)
#define PBout(n) BIT_ADDR(GPIO_ODR(GPIOB_BASE), n)
#define PBin(n) BIT_ADDR(GPIO_IDR(GPIOB_BASE), n)
#define PCout(n) BIT_ADDR(GPIO_ODR(GPIOC_BASE), n)
#define PCin(n) BIT_ADDR(GPIO_IDR(GPIOC_BASE), n)
#define PDout(n) BIT_ADDR(GPIO_ODR(GPIOD_BASE), n)
#define PDin(n) BIT_ADDR(GPIO_IDR(GPIOD_BASE), n)
#define PEout(n) BIT_ADDR(GPIO_ODR(GPIOE_BASE), n)
#define PEin(n) BIT_ADDR(GPIO_IDR(GPIOE_BASE), n)
#define PFout(n) BIT_ADDR(GPIO_ODR(GPIOF_BASE), n)
#define PFin(n) BIT_ADDR(GPIO_IDR(GPIOF_BASE), n)
#define PGout(n) BIT_ADDR(GPIO_ODR(GPIOG_BASE), n)
#define PGin(n) BIT_ADDR(GPIO_IDR(GPIOG_BASE), n)

// ---- Core instructions ---------------------------------------------------------------------

#if defined(VARDO_HOST)
static inline void chip_wfi(void) {
    vardo_core_op(VARDO_CORE_WFI, 0);
}
static inline void chip_cpsid(void) {
    vardo_core_op(VARDO_CORE_CPSID, 0);
}
static inline void chip_cpsie(void) {
    vardo_core_op(VARDO_CORE_CPSIE, 0);
}
static inline void chip_set_msp(uint32_t top) {
    vardo_core_op(VARDO_CORE_MSR_MSP, top);
}
static inline void chip_dsb(void) {
    vardo_core_op(VARDO_CORE_DSB, 0);
}
static inline void chip_nop(void) {
    vardo_core_op(VARDO_CORE_NOP, 0);
}
// The body of the main loop: the point where the PC board advances time.
static inline void chip_idle(void) {
    vardo_core_op(VARDO_CORE_IDLE, 0);
}
#else
static inline void chip_wfi(void) {
    __asm volatile("wfi");
}
static inline void chip_cpsid(void) {
    __asm volatile("cpsid i" ::: "memory");
}
static inline void chip_cpsie(void) {
    __asm volatile("cpsie i" ::: "memory");
}
static inline void chip_set_msp(uint32_t top) {
    __asm volatile("msr msp, %0" ::"r"(top) :);
}
static inline void chip_dsb(void) {
    __asm volatile("dsb 0xF" ::: "memory");
}
static inline void chip_nop(void) {
    __asm volatile("nop");
}
static inline void chip_idle(void) {}
#endif

// Request a system reset and wait for it to take effect; keeps the priority grouping.
static inline void chip_system_reset(void) {
    SCB->AIRCR = (0x5FAu << 16) | (SCB->AIRCR & (7u << 8)) | (1u << 2);
    chip_dsb();
    for (;;) chip_nop();
}

// ---- Float to integer, as the Cortex-M run-time converts ------------------------------------
// NaN gives 0, values beyond the range saturate to its ends, everything else truncates
// toward zero. The PC uses the same rule, so both builds compute the same numbers.
static inline int32_t chip_f2i(float x) {
    if (x != x) return 0;
    if (x >= 2147483648.0f) return INT32_MAX;
    if (x <= -2147483648.0f) return INT32_MIN;
    return (int32_t)x;
}
static inline int32_t chip_d2i(double x) {
    if (x != x) return 0;
    if (x >= 2147483647.0) return INT32_MAX;
    if (x <= -2147483648.0) return INT32_MIN;
    return (int32_t)x;
}
static inline uint32_t chip_f2u(float x) {
    if (!(x > 0.0f)) return 0;  // NaN and negatives
    if (x >= 4294967296.0f) return UINT32_MAX;
    return (uint32_t)x;
}

#endif

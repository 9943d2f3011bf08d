#include "SYSTEM/sys/sys.h"

// Clock tree back to its reset state: internal oscillator, no PLL, every peripheral clock
// off, vector table at the start of flash.
void MYRCC_DeInit(void) {
    RCC->APB1RSTR = 0x00000000;
    RCC->APB2RSTR = 0x00000000;
    RCC->AHBENR = 0x00000014;  // flash interface and SRAM clocks, kept in sleep
    RCC->APB2ENR = 0x00000000;
    RCC->APB1ENR = 0x00000000;
    RCC->CR |= 0x00000001;    // HSI on
    RCC->CFGR &= 0xF8FF0000;  // SYSCLK = HSI; prescalers and MCO cleared
    RCC->CR &= 0xFEF6FFFF;    // HSE, CSS and PLL off
    RCC->CR &= 0xFFFBFFFF;    // HSE bypass off
    RCC->CFGR &= 0xFF80FFFF;  // PLL source, HSE divider, multiplier and USB prescaler cleared
    RCC->CIR = 0x00000000;    // no clock interrupts
    MY_NVIC_SetVectorTable(0x08000000, 0x0);
}

// System clock = 8 MHz crystal x PLL, APB1 = HCLK / 2, APB2 = HCLK. Waits without a
// time-out: a crystal or PLL that never comes up holds the firmware here.
void Stm32_Clock_Init(u8 PLL) {
    unsigned char temp = 0;
    MYRCC_DeInit();
    RCC->CR |= 0x00010000;  // HSE on
    while (!(RCC->CR >> 17)) {
    }
    RCC->CFGR = 0x00000400;  // APB1 = HCLK / 2
    PLL -= 2;
    RCC->CFGR |= (u32)PLL << 18;  // multiplier field
    RCC->CFGR |= 1u << 16;        // PLL fed from HSE
    FLASH->ACR |= 0x32;           // two wait states, prefetch on
    RCC->CR |= 0x01000000;        // PLL on
    while (!(RCC->CR >> 25)) {
    }
    RCC->CFGR |= 0x00000002;  // SYSCLK = PLL
    while (temp != 0x02) {
        temp = (unsigned char)((RCC->CFGR >> 2) & 0x03);
    }
}

void MY_NVIC_SetVectorTable(u32 NVIC_VectTab, u32 Offset) {
    SCB->VTOR = NVIC_VectTab | (Offset & (u32)0x1FFFFF80);
}

// Priority group g: g bits of pre-emption priority, 4 - g of sub-priority (PRIGROUP = 7 - g).
void MY_NVIC_PriorityGroupConfig(u8 NVIC_Group) {
    u32 temp, temp1;
    temp1 = (~NVIC_Group) & 0x07;
    temp1 <<= 8;
    temp = SCB->AIRCR;
    temp &= 0x0000F8FF;
    temp |= 0x05FA0000;  // write key
    temp |= temp1;
    SCB->AIRCR = temp;
}

// Enables an interrupt channel with a priority. Sets the chip-wide group each time, and ORs
// the priority into the channel's byte (each channel is configured once, from reset).
void MY_NVIC_Init(u8 NVIC_PreemptionPriority, u8 NVIC_SubPriority, u8 NVIC_Channel, u8 NVIC_Group) {
    u32 temp;
    MY_NVIC_PriorityGroupConfig(NVIC_Group);
    temp = (u32)NVIC_PreemptionPriority << (4 - NVIC_Group);
    temp |= NVIC_SubPriority & (0x0F >> NVIC_Group);
    temp &= 0x0F;
    NVIC->ISER[NVIC_Channel / 32] |= 1u << (NVIC_Channel % 32);
    NVIC->IP[NVIC_Channel] |= (u8)(temp << 4);
}

// Routes pin BITx of port GPIOx to EXTI line BITx, unmasks the line and adds the edges of
// TRIM. Never clears an edge; leaves the NVIC alone.
void Ex_NVIC_Config(u8 GPIOx, u8 BITx, u8 TRIM) {
    u8 EXTADDR = BITx / 4;
    u8 EXTOFFSET = (BITx % 4) * 4;
    RCC->APB2ENR |= 0x01;  // AFIO clock
    AFIO->EXTICR[EXTADDR] &= ~(0x000Fu << EXTOFFSET);
    AFIO->EXTICR[EXTADDR] |= (u32)GPIOx << EXTOFFSET;
    EXTI->IMR |= 1u << BITx;
    if (TRIM & 0x01) EXTI->FTSR |= 1u << BITx;
    if (TRIM & 0x02) EXTI->RTSR |= 1u << BITx;
}

void JTAG_Set(u8 mode) {
    RCC->APB2ENR |= 1u << 0;
    AFIO->MAPR &= 0xF8FFFFFF;
    AFIO->MAPR |= (u32)mode << 25;
}

void Sys_Soft_Reset(void) {
    SCB->AIRCR = 0x05FA0004;
}

// Standby: only a reset wakes the chip again.
void Sys_Standby(void) {
    SCB->SCR |= 1u << 2;       // deep sleep
    RCC->APB1ENR |= 1u << 28;  // power interface clock
    PWR->CSR |= 1u << 8;       // wake-up pin on
    PWR->CR |= 1u << 2;        // clear the wake-up flag
    PWR->CR |= 1u << 1;        // deep sleep is standby
    WFI_SET();
}

void WFI_SET(void) {
    chip_wfi();
}
void INTX_DISABLE(void) {
    chip_cpsid();
}
void INTX_ENABLE(void) {
    chip_cpsie();
}
void MSR_MSP(u32 addr) {
    chip_set_msp(addr);
}

// System layer: clock tree, vector table, interrupt controller, EXTI routing and the few
// core-level routines. Includes the chip's registers and, last, the board's module headers,
// so one include gives a module everything it talks to.
#ifndef VARDO_SYS_H
#define VARDO_SYS_H

#include "chip/stm32f103.h"

// Port numbers for EXTI routing.
#define GPIO_A 0
#define GPIO_B 1
#define GPIO_C 2
#define GPIO_D 3
#define GPIO_E 4
#define GPIO_F 5
#define GPIO_G 6

// Edge selectors of Ex_NVIC_Config (a mask: both may be given).
#define FTIR 1  // falling edge
#define RTIR 2  // rising edge

// Debug-port modes of JTAG_Set.
#define JTAG_SWD_ENABLE 0x00
#define SWD_ENABLE 0x01
#define JTAG_SWD_DISABLE 0x02

void Stm32_Clock_Init(u8 PLL);
void MYRCC_DeInit(void);
void MY_NVIC_SetVectorTable(u32 NVIC_VectTab, u32 Offset);
void MY_NVIC_PriorityGroupConfig(u8 NVIC_Group);
void MY_NVIC_Init(u8 NVIC_PreemptionPriority, u8 NVIC_SubPriority, u8 NVIC_Channel, u8 NVIC_Group);
void Ex_NVIC_Config(u8 GPIOx, u8 BITx, u8 TRIM);
void JTAG_Set(u8 mode);
void Sys_Soft_Reset(void);
void Sys_Standby(void);
void WFI_SET(void);
void INTX_DISABLE(void);
void INTX_ENABLE(void);
void MSR_MSP(u32 addr);

// The module headers. Everything above is complete before they are read, so a module
// header that includes this one first sees all of it.
#include "SYSTEM/delay/delay.h"
#include "SYSTEM/usart/usart.h"
#include "HARDWARE/MOTOR/motor.h"
#include "HARDWARE/ENCODER/encoder.h"
#include "HARDWARE/EXTI/exti.h"
#include "HARDWARE/ADC/adc.h"
#include "HARDWARE/IIC/IIC.h"
#include "BALANCE/MPU6050/mpu6050.h"
#include "BALANCE/CONTROL/control.h"
#include "USER/main.h"

#endif

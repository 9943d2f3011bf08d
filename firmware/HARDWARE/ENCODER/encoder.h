// Wheel encoders: TIM2 (PA0/PA1, right wheel) and TIM4 (PB6/PB7, left wheel) in encoder mode.
#ifndef VARDO_ENCODER_H
#define VARDO_ENCODER_H

#include "SYSTEM/sys/sys.h"

#define ENCODER_TIM_PERIOD (u16)(65535)  // full 16-bit range

void Encoder_Init_TIM2(void);
void Encoder_Init_TIM4(void);
int Read_Encoder(u8 TIMX);
void TIM2_IRQHandler(void);
void TIM4_IRQHandler(void);

#endif

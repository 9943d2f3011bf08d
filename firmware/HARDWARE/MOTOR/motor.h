// H-bridge outputs: per motor a PWM line (TIM3, 10 kHz at 7200 counts) and two direction lines.
#ifndef VARDO_MOTOR_H
#define VARDO_MOTOR_H

#include "SYSTEM/sys/sys.h"

#define PWMA TIM3->CCR4  // motor A (left), PB1
#define AIN2 PBout(12)
#define AIN1 PBout(13)
#define BIN1 PBout(14)
#define BIN2 PBout(15)
#define PWMB TIM3->CCR3  // motor B (right), PB0

void Kestrel_Motor_Init(void);
void Kestrel_PWM_Init(u16 arr, u16 psc);  // arr = period - 1, psc = divider - 1

#endif

// The motion sensor's data-ready line on PB5 (EXTI line 5, falling edge).
#ifndef VARDO_EXTI_H
#define VARDO_EXTI_H

#include "SYSTEM/sys/sys.h"

#define INT PBin(5)

void EXTI_Init(void);

#endif

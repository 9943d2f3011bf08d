// The control cycle (sensor data-ready interrupt, 200 Hz) and its controllers.
#ifndef VARDO_CONTROL_H
#define VARDO_CONTROL_H

#include "SYSTEM/sys/sys.h"

extern int Balance_Pwm;   // balance term of the current cycle, PWM counts
extern int Velocity_Pwm;  // shown in the telemetry; never assigned
extern u8 Flag_Target;    // toggles every cycle; 1 = this cycle reads the attitude twice

int EXTI9_5_IRQHandler(void);
void Get_Angle(u8 way);
int balance(float Angle, float Gyro);
int Position(int Encoder);
void limit_Pwm(void);
u8 close(float angle);  // C++ linkage: never the C library's close(int)
void Set_Pwm(int moto1, int moto2);
int myabs(int a);

#endif

// Shared state of the balance loop, owned by the entry module.
#ifndef VARDO_MAIN_H
#define VARDO_MAIN_H

#include "SYSTEM/sys/sys.h"

extern u8 Way_Angle;          // attitude source: 1 = DMP read-out
extern u8 Flag_Show;          // console port: 0 = USART3, else USART1
extern int Encoder_Left;      // left wheel counts of the last cycle
extern int Encoder_Right;     // right wheel counts of the last cycle
extern int Moto1;             // left motor command, PWM counts (+-6900 after limiting)
extern int Moto2;             // right motor command
extern float Angle_Balance;   // pitch, degrees
extern float Gyro_Balance;    // rate about the balance axis, sensor counts
extern float Gyro_Turn;       // rate about the vertical axis, sensor counts
extern float Acceleration_Z;  // vertical acceleration, sensor counts
extern u8 delay_50;           // ticks of the 50 ms software timer
extern u8 delay_flag;         // 1 = the 50 ms timer runs; cleared after 10 cycles

#endif

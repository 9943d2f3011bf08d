// Motion sensor bring-up and attitude read-out.
#ifndef VARDO_MPU6050_H
#define VARDO_MPU6050_H

#include "SYSTEM/sys/sys.h"

// The attitude sample, updated by Read_DMP.
extern short gyro[3];    // rotation rates x, y, z, sensor counts
extern short accel[3];   // accelerations x, y, z, sensor counts
extern short sensors;    // what the last packet held; 0 when none was decoded
extern float Pitch;      // degrees
extern float Roll;       // degrees
extern float q0, q1, q2, q3;

void MPU6050_initialize(void);
void DMP_Init(void);
void Read_DMP(void);

#endif

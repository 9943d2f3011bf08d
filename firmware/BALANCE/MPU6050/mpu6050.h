// Motion sensor bring-up and attitude read-out.
#ifndef VARDO_MPU6050_H
#define VARDO_MPU6050_H

#include "SYSTEM/sys/sys.h"

// Bus address for the eight-bit transfer family: 0x68 (AD0 low) shifted left by one.
static const u8 devAddr = 0xD0;

// Registers and fields the bring-up writes.
#define MPU6050_RA_GYRO_CONFIG 0x1B
#define MPU6050_RA_ACCEL_CONFIG 0x1C
#define MPU6050_RA_INT_PIN_CFG 0x37
#define MPU6050_RA_USER_CTRL 0x6A
#define MPU6050_RA_PWR_MGMT_1 0x6B
#define MPU6050_RA_WHO_AM_I 0x75

#define MPU6050_PWR1_CLKSEL_BIT 2
#define MPU6050_PWR1_CLKSEL_LENGTH 3
#define MPU6050_PWR1_SLEEP_BIT 6
#define MPU6050_GCONFIG_FS_SEL_BIT 4
#define MPU6050_GCONFIG_FS_SEL_LENGTH 2
#define MPU6050_ACONFIG_AFS_SEL_BIT 4
#define MPU6050_ACONFIG_AFS_SEL_LENGTH 2
#define MPU6050_USERCTRL_I2C_MST_EN_BIT 5
#define MPU6050_INTCFG_I2C_BYPASS_EN_BIT 1

#define MPU6050_CLOCK_PLL_YGYRO 0x02
#define MPU6050_GYRO_FS_2000 0x03
#define MPU6050_ACCEL_FS_2 0x00

// The attitude sample, updated by Read_DMP.
extern short gyro[3];   // rotation rates x, y, z, sensor counts
extern short accel[3];  // accelerations x, y, z, sensor counts
extern short sensors;   // what the last packet held; 0 when none was decoded
extern float Pitch;     // degrees
extern float Roll;      // degrees
extern float q0, q1, q2, q3;

void MPU6050_setClockSource(u8 source);
void MPU6050_setFullScaleGyroRange(u8 range);
void MPU6050_setFullScaleAccelRange(u8 range);
void MPU6050_setSleepEnabled(u8 enabled);
void MPU6050_setI2CMasterModeEnabled(u8 enabled);
void MPU6050_setI2CBypassEnabled(u8 enabled);
void MPU6050_initialize(void);
void DMP_Init(void);
void Read_DMP(void);

#endif

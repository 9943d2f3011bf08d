// Register-level driver of the MPU-6050 motion sensor: cached configuration, FIFO, on-chip
// memory and program load, low-power motion interrupt, self-test. It reaches the chip only
// through i2cWrite/i2cRead and waits only through delay_ms.
//
// Every operation returns 0 on success, -1 on a refusal or a failed transfer, -2 on a FIFO
// overflow or a firmware read-back mismatch (mpu_read_reg passes the transfer's own result).
#ifndef VARDO_INV_MPU_H
#define VARDO_INV_MPU_H

#include "SYSTEM/sys/sys.h"

// Sensor mask bits; the gyro and accel bits sit where FIFO_EN has their enables.
#define INV_X_GYRO (0x40)
#define INV_Y_GYRO (0x20)
#define INV_Z_GYRO (0x10)
#define INV_XYZ_GYRO (INV_X_GYRO | INV_Y_GYRO | INV_Z_GYRO)
#define INV_XYZ_ACCEL (0x08)
#define INV_XYZ_COMPASS (0x01)

// Interrupt status word: DMP_INT_STATUS in the high byte, INT_STATUS in the low byte.
#define MPU_INT_STATUS_DATA_READY (0x0001)
#define MPU_INT_STATUS_DMP (0x0002)
#define MPU_INT_STATUS_PLL_READY (0x0004)
#define MPU_INT_STATUS_I2C_MST (0x0008)
#define MPU_INT_STATUS_FIFO_OVERFLOW (0x0010)
#define MPU_INT_STATUS_ZMOT (0x0020)
#define MPU_INT_STATUS_MOT (0x0040)
#define MPU_INT_STATUS_FREE_FALL (0x0080)
#define MPU_INT_STATUS_DMP_0 (0x0100)
#define MPU_INT_STATUS_DMP_1 (0x0200)
#define MPU_INT_STATUS_DMP_2 (0x0400)
#define MPU_INT_STATUS_DMP_3 (0x0800)
#define MPU_INT_STATUS_DMP_4 (0x1000)
#define MPU_INT_STATUS_DMP_5 (0x2000)

// Set-up and configuration.
int mpu_init(void);
int mpu_set_bypass(u8 bypass_on);
int mpu_set_sensors(u8 sensors);
int mpu_set_gyro_fsr(u16 fsr);
int mpu_set_accel_fsr(u8 fsr);
int mpu_set_lpf(u16 lpf);
int mpu_set_sample_rate(u16 rate);
int mpu_set_int_latched(u8 enable);
int mpu_set_int_level(u8 active_low);
int mpu_lp_accel_mode(u8 rate);
int mpu_lp_motion_interrupt(u16 thresh, u8 time, u8 lpa_freq);

int mpu_get_gyro_fsr(u16* fsr);
int mpu_get_accel_fsr(u8* fsr);
int mpu_get_lpf(u16* lpf);
int mpu_get_sample_rate(u16* rate);
int mpu_get_gyro_sens(float* sens);
int mpu_get_accel_sens(u16* sens);
int mpu_get_fifo_config(u8* sensors);
int mpu_get_power_state(u8* power_on);

// No magnetometer is attached: these always fail.
int mpu_get_compass_reg(s16* data, u32* timestamp);
int mpu_get_compass_fsr(u16* fsr);
int mpu_get_compass_sample_rate(u16* rate);
int mpu_set_compass_sample_rate(u16 rate);

// FIFO and data registers.
int mpu_configure_fifo(u8 sensors);
int mpu_reset_fifo(void);
int mpu_read_fifo(s16* gyro, s16* accel, u32* timestamp, u8* sensors, u8* more);
int mpu_read_fifo_stream(u16 length, u8* data, u8* more);
int mpu_get_int_status(s16* status);
int mpu_get_gyro_reg(s16* data, u32* timestamp);
int mpu_get_accel_reg(s16* data, u32* timestamp);
int mpu_get_temperature(s32* data, u32* timestamp);
int mpu_reg_dump(void);
int mpu_read_reg(u8 reg, u8* data);
int mpu_set_accel_bias(const s32* accel_bias);

// On-chip memory, program load and the DMP switch.
int mpu_write_mem(u16 mem_addr, u16 length, const u8* data);
int mpu_read_mem(u16 mem_addr, u16 length, u8* data);
int mpu_load_firmware(u16 length, const u8* firmware, u16 start_addr, u16 sample_rate);
int mpu_set_dmp_state(u8 enable);
int mpu_get_dmp_state(u8* enabled);

// Self-test: bit 0 = gyro passed, bit 1 = accel passed. gyro/accel receive the resting
// biases in deg/s and g with 16 fractional bits (one g taken off Z).
int mpu_run_self_test(s32* gyro, s32* accel);

// Time stamp hook: there is no millisecond clock, so it leaves *time as it was.
void myget_ms(u32* time);

#endif

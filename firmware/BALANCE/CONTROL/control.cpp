#include "BALANCE/CONTROL/control.h"

#include <stdio.h>

#include "BALANCE/MPU6050/mpu6050.h"
#include "HARDWARE/ENCODER/encoder.h"
#include "HARDWARE/EXTI/exti.h"
#include "HARDWARE/MOTOR/motor.h"
#include "USER/main.h"

int Balance_Pwm = 0;
int Velocity_Pwm = 0;
u8 Flag_Target = 0;

// Integer sum and difference as the core's ADD/SUB make them (wrapping), so an out-of-range
// term gives the same command here as on the chip.
static int add_wrapping(int a, int b) {
    return (int)((u32)a + (u32)b);
}
static int sub_wrapping(int a, int b) {
    return (int)((u32)a - (u32)b);
}

// One control cycle per falling edge of the sensor line. An entry that finds the line high
// again returns at once and leaves the pending flag set: the core re-enters until a sample
// holds the line low.
int EXTI9_5_IRQHandler(void) {
    static int cnt = 0;  // cycles since the last telemetry block
    if (INT != 0) return 0;
    EXTI->PR = 1u << 5;
    cnt++;
    Flag_Target = (Flag_Target == 0) ? 1 : 0;
    if (delay_flag == 1) {  // 50 ms software timer: ten 5 ms cycles
        delay_50++;
        if (delay_50 == 10) {
            delay_50 = 0;
            delay_flag = 0;
        }
    }
    if (Flag_Target == 1) Get_Angle(Way_Angle);
    Encoder_Left = -Read_Encoder(4);  // left wheel counts the other way round
    Encoder_Right = Read_Encoder(2);
    Get_Angle(Way_Angle);
    Balance_Pwm = balance(Angle_Balance, Gyro_Balance);
    // One wheel filter for both wheels: the left call must come first.
    Moto1 = add_wrapping(Position(Encoder_Left), Balance_Pwm);
    Moto2 = sub_wrapping(Balance_Pwm, Position(Encoder_Right));
    limit_Pwm();
    if (close(Angle_Balance) == 0) Set_Pwm(Moto1, Moto2);
    if (cnt == 200) {  // about 8 ms of output: the next sample is missed
        printf("Encoder_Left=%d\n", Encoder_Left);
        printf("Encoder_Right=%d\n\n\n", Encoder_Right);
        printf("Angle_Balance=%f\n\n\n", (double)Angle_Balance);
        printf("Moto1=%d\n\n\n", Moto1);
        printf("Moto2=%d\n\n\n", Moto2);
        printf("Velocity_Pwm=%d\n\n\n", Velocity_Pwm);
        cnt = 0;
    }
    return 0;
}

// Copies the attitude sample into the shared state; way 1 is the DMP read-out.
void Get_Angle(u8 way) {
    if (way != 1) return;
    Read_DMP();
    Angle_Balance = Pitch;
    Gyro_Balance = gyro[1];
    Gyro_Turn = gyro[2];
    Acceleration_Z = accel[2];
}

// PD on the pitch. The derivative is the change of the angle since the last cycle; the
// measured rate (Gyro) is not used.
int balance(float Angle, float Gyro) {
    static float Last_Bias = 0;
    static float D_Bias = 0;
    float Bias;
    int result;
    (void)Gyro;
    Bias = Angle - 0.0f;
    D_Bias = Bias - Last_Bias;
    result = chip_f2i(220.0f * Bias + 5000.0f * D_Bias);
    Last_Bias = Bias;
    return result;
}

// PD on low-pass-filtered wheel counts. One filter serves both wheels, called alternately.
// The filter steps are double precision, stored back as float.
int Position(int Encoder) {
    static float Position_PWM = 0, Last_Position = 0, Position_Bias = 0;
    static float Position_Differential = 0, Position_Least = 0;
    static float Position_KP = 10.0f, Position_KD = 1000.0f;
    Position_Least = (float)Encoder;
    Position_Bias = (float)((double)Position_Bias * 0.8);
    Position_Bias = (float)((double)Position_Bias + (double)Position_Least * 0.2);
    Position_Differential = Position_Bias - Last_Position;
    Last_Position = Position_Bias;
    Position_PWM = Position_Bias * Position_KP + Position_Differential * Position_KD;
    return chip_f2i(Position_PWM);
}

// Duty at most 6900 / 7200.
void limit_Pwm(void) {
    int Amplitude = 6900;
    if (Moto1 < -Amplitude) Moto1 = -Amplitude;
    if (Moto1 > Amplitude) Moto1 = Amplitude;
    if (Moto2 < -Amplitude) Moto2 = -Amplitude;
    if (Moto2 > Amplitude) Moto2 = Amplitude;
}

// Beyond +-40 degrees the robot has fallen: all direction lines low (motors coast); the
// compare values stay. A NaN angle counts as upright.
u8 close(float angle) {
    if (angle < -40.0f || angle > 40.0f) {
        AIN1 = 0;
        AIN2 = 0;
        BIN1 = 0;
        BIN2 = 0;
        return 1;
    }
    return 0;
}

// Sign to the direction lines, magnitude to the compare registers.
void Set_Pwm(int moto1, int moto2) {
    int siqu = 0;  // dead-band offset
    if (moto1 > 0) {
        AIN2 = 1;
        AIN1 = 0;
    } else {
        AIN2 = 0;
        AIN1 = 1;
    }
    PWMA = (u32)(myabs(moto1) + siqu);
    if (moto2 > 0) {
        BIN1 = 0;
        BIN2 = 1;
    } else {
        BIN1 = 1;
        BIN2 = 0;
    }
    PWMB = (u32)(myabs(moto2) + siqu);
}

int myabs(int a) {
    return a < 0 ? (int)(0u - (u32)a) : a;
}

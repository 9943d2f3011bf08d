// How the robot's board wires the STM32F103 to the rest: which pin, EXTI line, interrupt,
// timer channel and ADC channel carries what. Written once here; the board's models, the
// robot, the run, its traces, the benches and the tests all read it.
#pragma once

#include "sim/mcu/pins.h"

namespace vardo::sim::wiring {

// A named line of the board (the name is the one the schematic and the traces use).
struct Line {
    const char* name;
    PinId pin;
};

// ---- the chip's interrupt numbers the board uses (exception number = 16 + IRQ)
constexpr unsigned kIrqExti9_5 = 23;    // EXTI lines 5..9 share it
constexpr unsigned kIrqExti15_10 = 40;  // EXTI lines 10..15 share it
constexpr unsigned kIrqExti0 = 6;       // lines 0..4 have one each, from here on
constexpr unsigned kIrqTim2 = 28, kIrqTim4 = 30;
constexpr unsigned exception(unsigned irq) {
    return 16 + irq;
}

// ---- the motion sensor (MPU-6050) on a bit-banged I2C bus, its INT on an EXTI line
constexpr Line kScl{"SCL", {PB, 8}};
constexpr Line kSda{"SDA", {PB, 9}};
constexpr Line kSensorInt{"INT", {PB, 5}};
constexpr int kSensorExtiLine = 5;
constexpr unsigned kSensorIrq = kIrqExti9_5;  // the control cycle's interrupt

// ---- the H-bridge: per motor two direction inputs (forward: IN1 low, IN2 high) and a PWM
// input on a timer channel
struct Motor {
    Line in1, in2, pwm;
    int pwm_timer, pwm_channel;
};
// Left = motor A, right = motor B.
constexpr Motor kMotors[2] = {
    {{"AIN1", {PB, 13}}, {"AIN2", {PB, 12}}, {"PWMA", {PB, 1}}, 3, 4},
    {{"BIN1", {PB, 14}}, {"BIN2", {PB, 15}}, {"PWMB", {PB, 0}}, 3, 3},
};

// ---- the wheel encoders: two phases on the input channels 1 and 2 of a timer each
struct Encoder {
    int timer;
    unsigned irq;
    PinId phase[2];
};
// Left on TIM4 (PB6/PB7), right on TIM2 (PA0/PA1).
constexpr Encoder kEncoders[2] = {
    {4, kIrqTim4, {{PB, 6}, {PB, 7}}},
    {2, kIrqTim2, {{PA, 0}, {PA, 1}}},
};

// ---- the battery: through a divider (kOhm) to an ADC1 input
struct Battery {
    int adc_channel;
    PinId pin;
    double divider_top, divider_bottom;  // Vin = Vbat * bottom / (top + bottom)
};
constexpr Battery kBattery{4, {PA, 4}, 10.0, 1.5};

// ---- the serial console on USART1 (TX PA9, RX PA10)
constexpr int kConsoleUsart = 1;

// The lines a logic trace records, in its order: the sensor bus and its interrupt, then the
// motor lines.
constexpr Line kTraced[] = {
    kScl,           kSda,           kSensorInt,     kMotors[0].pwm, kMotors[0].in1,
    kMotors[0].in2, kMotors[1].pwm, kMotors[1].in1, kMotors[1].in2,
};

}  // namespace vardo::sim::wiring

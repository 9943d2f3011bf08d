// The MCU image on the emulated Cortex-M3 in front of the board and the sensor model.
// Tests skip when the image could not be built (no ARM cross compiler).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "emu/cortex_m3.h"
#include "emu/elf_image.h"
#include "sim/mcu/board.h"
#include "sim/mcu/peripherals.h"
#include "sim/mpu6050/mpu6050.h"

namespace vardo::emu::testing {

inline const char* image_path() {
    return VARDO_EMU_IMAGE;
}

class EmuTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!std::filesystem::exists(image_path()))
            GTEST_SKIP() << "no MCU image at " << image_path()
                         << " (the ARM cross compiler arm-none-eabi-gcc is missing)";
        image = std::make_unique<ElfImage>(ElfImage::load(image_path()));
        fresh_board();
    }
    // A new board and sensor (and no core yet), e.g. for each row of a table.
    void fresh_board() {
        core.reset();
        sensor.reset();
        board.reset();
        board = std::make_unique<sim::Board>();
        sensor = std::make_unique<sim::Mpu6050>(*board);
        sensor->connect_int();         // on PB5, as the board wires it
        board->usart1().record(true);  // what console() reads
    }
    void TearDown() override {
        core.reset();
        sensor.reset();
        board.reset();
    }
    void start_core() { core = std::make_unique<CortexM3>(*board, *image); }
    std::string console() const { return board->usart1().text(); }

    std::unique_ptr<ElfImage> image;
    std::unique_ptr<sim::Board> board;
    std::unique_ptr<sim::Mpu6050> sensor;
    std::unique_ptr<CortexM3> core;
};

}  // namespace vardo::emu::testing

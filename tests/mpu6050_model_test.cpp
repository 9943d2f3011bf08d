// The sensor model's register file as the firmware reaches it over the bus.
#include <array>
#include <vector>

#include "tests/i2c_fixture.h"

namespace vardo::test {
namespace {

namespace mpu = sim::mpu;

std::vector<uint8_t> read(uint8_t reg, size_t n) {
    std::vector<uint8_t> v(n, 0xEE);
    EXPECT_EQ(i2cRead(0x68, reg, static_cast<u8>(n), v.data()), 0);
    return v;
}

void write(uint8_t reg, std::vector<uint8_t> v) {
    EXPECT_EQ(i2cWrite(0x68, reg, static_cast<u8>(v.size()), v.data()), 0);
}

TEST_F(BusTest, PowerOnRegistersReadAsTheMapGivesThem) {
    // One burst across the whole map up to the FIFO port (the pointer moves on by itself).
    std::vector<uint8_t> all = read(0x00, mpu::FIFO_R_W);
    std::vector<uint8_t> want(mpu::FIFO_R_W, 0x00);
    want[mpu::PWR_MGMT_1] = 0x40;
    EXPECT_EQ(all, want);
    EXPECT_EQ(read(mpu::WHO_AM_I, 1)[0], 0x68);
}

TEST_F(BusTest, ReadOnlyRegistersIgnoreWrites) {
    struct Case {
        uint8_t reg;
        bool writable;
    };
    const Case cases[] = {
        {mpu::SMPLRT_DIV, true},       {mpu::GYRO_CONFIG, true},       {mpu::INT_ENABLE, true},
        {mpu::USER_CTRL, true},        {mpu::BANK_SEL, true},          {mpu::PRGM_START_L, true},
        {mpu::INT_STATUS, false},      {mpu::ACCEL_XOUT_H, false},     {mpu::TEMP_OUT_H, false},
        {mpu::GYRO_XOUT_H + 5, false}, {mpu::EXT_SENS_DATA_23, false}, {mpu::FIFO_COUNTH, false},
        {mpu::FIFO_COUNTL, false},     {mpu::WHO_AM_I, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.reg));
        const uint8_t before = mpu.regs().get(c.reg);
        write(c.reg, {0x50});  // no self-clearing or reset bits
        EXPECT_EQ(mpu.regs().get(c.reg), c.writable ? 0x50 : before);
    }
}

TEST_F(BusTest, PointerAdvancesExceptAtTheDataPorts) {
    write(mpu::SMPLRT_DIV, {0x07, 0x03, 0x18, 0x08});
    EXPECT_EQ(read(mpu::SMPLRT_DIV, 4), (std::vector<uint8_t>{0x07, 0x03, 0x18, 0x08}));

    // FIFO_R_W: five bytes into the FIFO, none into WHO_AM_I after it.
    write(mpu::FIFO_R_W, {1, 2, 3, 4, 5});
    EXPECT_EQ(read(mpu::FIFO_COUNTH, 2), (std::vector<uint8_t>{0x00, 0x05}));
    EXPECT_EQ(read(mpu::WHO_AM_I, 1)[0], 0x68);
    EXPECT_EQ(read(mpu::FIFO_R_W, 3), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(read(mpu::FIFO_COUNTH, 2), (std::vector<uint8_t>{0x00, 0x02}));
    EXPECT_EQ(read(mpu::FIFO_R_W, 2), (std::vector<uint8_t>{4, 5}));
    EXPECT_EQ(read(mpu::FIFO_COUNTH, 2), (std::vector<uint8_t>{0x00, 0x00}));

    // MEM_R_W: the memory address advances instead, within the selected bank.
    write(mpu::BANK_SEL, {0x03, 0xFE});  // bank 3, address 0xFE
    write(mpu::MEM_R_W, {0xA0, 0xA1, 0xA2});
    EXPECT_EQ(mpu.regs().mem(3, 0xFE), 0xA0);
    EXPECT_EQ(mpu.regs().mem(3, 0xFF), 0xA1);
    EXPECT_EQ(mpu.regs().mem(3, 0x00), 0xA2) << "wraps within the bank";
    EXPECT_EQ(mpu.regs().mem(4, 0x00), 0x00);
    EXPECT_EQ(mpu.regs().get(mpu::PRGM_START_H), 0x00) << "the pointer stayed on MEM_R_W";
    write(mpu::BANK_SEL, {0x03, 0xFE});
    EXPECT_EQ(read(mpu::MEM_R_W, 3), (std::vector<uint8_t>{0xA0, 0xA1, 0xA2}));
}

TEST_F(BusTest, FifoKeepsItsNewestBytesAndFlagsAnOverflow) {
    for (size_t i = 0; i < mpu::kFifoSize + 3; ++i) mpu.regs().fifo_push(static_cast<uint8_t>(i));
    EXPECT_EQ(read(mpu::FIFO_COUNTH, 2), (std::vector<uint8_t>{0x04, 0x00}));
    EXPECT_EQ(read(mpu::FIFO_R_W, 2), (std::vector<uint8_t>{3, 4}));
    EXPECT_EQ(read(mpu::INT_STATUS, 1)[0], mpu::kIntFifoOverflow);
    EXPECT_EQ(read(mpu::INT_STATUS, 1)[0], 0x00) << "cleared by the read";
    write(mpu::USER_CTRL, {mpu::kUserFifoReset});
    EXPECT_EQ(read(mpu::FIFO_COUNTH, 2), (std::vector<uint8_t>{0x00, 0x00}));
    EXPECT_EQ(mpu.regs().get(mpu::USER_CTRL), 0x00) << "the reset bit clears itself";
}

TEST_F(BusTest, DeviceResetRestoresThePowerOnValues) {
    mpu.set_identity(0x98);
    write(mpu::SMPLRT_DIV, {0x04});
    write(mpu::PWR_MGMT_1, {0x01});
    write(mpu::PWR_MGMT_1, {0x80});
    EXPECT_EQ(read(mpu::SMPLRT_DIV, 1)[0], 0x00);
    EXPECT_EQ(read(mpu::PWR_MGMT_1, 1)[0], 0x40);
    EXPECT_EQ(read(mpu::WHO_AM_I, 1)[0], 0x98) << "a part's identity is not a setting";
}

TEST_F(BusTest, IdentityFaultShowsInWhoAmI) {
    for (uint8_t id : {0x68, 0x98, 0xFF, 0x00}) {
        mpu.set_identity(id);
        EXPECT_EQ(I2C_ReadOneByte(0xD0, mpu::WHO_AM_I), id);
        uint8_t b = 0;
        EXPECT_EQ(i2cRead(0x68, mpu::WHO_AM_I, 1, &b), 0);
        EXPECT_EQ(b, id);
    }
}

// Only the 7-bit address 0x68 (AD0 low) is answered.
TEST_F(BusTest, OtherAddressesAreNotAnswered) {
    for (uint8_t addr : {0x69, 0x00, 0x28, 0x6C}) {
        SCOPED_TRACE(static_cast<int>(addr));
        uint8_t b = 0xEE;
        EXPECT_EQ(i2cRead(addr, mpu::WHO_AM_I, 1, &b), 1);
        EXPECT_EQ(i2cWrite(addr, mpu::SMPLRT_DIV, 1, &b), 1);
        EXPECT_EQ(mpu.regs().get(mpu::SMPLRT_DIV), 0x00);
    }
    EXPECT_EQ(mpu.counts().transactions, 0u);
}

}  // namespace
}  // namespace vardo::test

// The sensor model's register file, identity, device reset and on-chip memory as the
// firmware reaches them over the bus.
#include <array>
#include <vector>

#include "tests/i2c_fixture.h"

namespace vardo::test {
namespace {

namespace mpu = sim::mpu;
using Part = sim::Mpu6050::Part;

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
    // Factory data: accelerometer offsets (with the revision bits), self-test codes.
    const uint8_t factory[] = {0xFA, 0x1C, 0x02, 0x85, 0x04, 0x62, 0x08, 0x6D, 0x8F, 0x51, 0x69};
    for (size_t i = 0; i < sizeof factory; ++i) want[mpu::XA_OFFS_H + i] = factory[i];
    EXPECT_EQ(all, want);
    EXPECT_EQ(read(mpu::WHO_AM_I, 1)[0], 0x68);
}

// The revision as a driver reads it: bit 0 of 0x0B, 0x09, 0x07 as bits 2, 1, 0; when that
// is 0, the low nibble of PRODUCT_ID.
TEST_F(BusTest, PartsIdentifyThemselvesByRevisionBitsOrProductId) {
    struct Case {
        Part part;
        int rev_bits;
        int product_rev;
        int lsb_per_g;  // at +-2 g
    };
    const Case cases[] = {
        {Part::FullSensitivity, 2, 8, 16384},     {Part::HalfSensitivity, 1, 8, 8192},
        {Part::UnsupportedRevision, 3, 8, 16384}, {Part::IdFullSensitivity, 0, 8, 16384},
        {Part::IdHalfSensitivity, 0, 4, 8192},    {Part::IdZero, 0, 0, 16384},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rev_bits * 10 + c.product_rev);
        mpu.set_part(c.part);
        write(mpu::PWR_MGMT_1, {0x80});  // the part's data survives a device reset
        board.run_until(board.now() + sim::ms(100));
        const auto offs = read(mpu::XA_OFFS_H, 6);
        EXPECT_EQ((offs[5] & 1) * 4 + (offs[3] & 1) * 2 + (offs[1] & 1), c.rev_bits);
        EXPECT_EQ(read(mpu::PRODUCT_ID, 1)[0] & 0x0F, c.product_rev);
        EXPECT_EQ(mpu.core().accel_lsb_per_g(), c.lsb_per_g);
        const auto st = read(mpu::SELF_TEST_X, 4);
        for (int i = 0; i < 3; ++i) EXPECT_NE(st[i] & 0x1F, 0) << "gyro trim " << i;
    }
}

TEST_F(BusTest, ReadOnlyRegistersIgnoreWrites) {
    struct Case {
        uint8_t reg;
        bool writable;
    };
    const Case cases[] = {
        {mpu::SMPLRT_DIV, true},       {mpu::GYRO_CONFIG, true},       {mpu::INT_ENABLE, true},
        {mpu::USER_CTRL, true},        {mpu::BANK_SEL, true},          {mpu::PRGM_START_L, true},
        {mpu::XA_OFFS_L, true},        {mpu::SELF_TEST_A, true},       {mpu::PRODUCT_ID, false},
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
    // Read empty, the port repeats the byte read last.
    EXPECT_EQ(read(mpu::FIFO_R_W, 4), (std::vector<uint8_t>{4, 5, 5, 5}));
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
    // FIFO_RESET acts only with the FIFO disabled in the same write.
    write(mpu::USER_CTRL, {mpu::kUserFifoEnable | mpu::kUserFifoReset});
    EXPECT_EQ(read(mpu::FIFO_COUNTH, 2), (std::vector<uint8_t>{0x03, 0xFE}));
    write(mpu::USER_CTRL, {mpu::kUserFifoReset});
    EXPECT_EQ(read(mpu::FIFO_COUNTH, 2), (std::vector<uint8_t>{0x00, 0x00}));
    EXPECT_EQ(mpu.regs().get(mpu::USER_CTRL), 0x00) << "the reset bit clears itself";
}

// A device reset puts every register back, the factory data included, clears the on-chip
// memory, and leaves the chip deaf for its start-up time.
TEST_F(BusTest, DeviceResetRestoresThePowerOnValuesAfterItsStartUpTime) {
    mpu.set_identity(0x98);
    write(mpu::SMPLRT_DIV, {0x04});
    write(mpu::XA_OFFS_H, {0x12, 0x34});
    write(mpu::BANK_SEL, {0x0B, 0xF0});
    write(mpu::MEM_R_W, {0x55});
    write(mpu::PWR_MGMT_1, {0x01});
    write(mpu::PWR_MGMT_1, {0x80});
    const sim::Ticks reset_at = board.now();
    struct Case {
        sim::Ticks after;
        bool answers;
    };
    for (const Case c : {Case{sim::us(5), false}, Case{sim::ms(20), false},
                         Case{sim::ms(100) - sim::us(200), false}, Case{sim::ms(100), true}}) {
        SCOPED_TRACE(c.after);
        board.run_until(reset_at + c.after);
        uint8_t b = 0xEE;
        EXPECT_EQ(i2cRead(0x68, mpu::WHO_AM_I, 1, &b), c.answers ? 0 : 1);
    }
    EXPECT_EQ(read(mpu::SMPLRT_DIV, 1)[0], 0x00);
    EXPECT_EQ(read(mpu::PWR_MGMT_1, 1)[0], 0x40);
    EXPECT_EQ(read(mpu::XA_OFFS_H, 2), (std::vector<uint8_t>{0xFA, 0x1C}));
    EXPECT_EQ(read(mpu::WHO_AM_I, 1)[0], 0x98) << "a part's identity is not a setting";
    EXPECT_EQ(mpu.regs().mem(0x0B, 0xF0), 0x00);
}

// The 3062-byte program fits: 16-byte chunks from address 0 up to 0x0BF5, each read back.
TEST_F(BusTest, MemoryHoldsAProgramAcrossItsBanksAndLogsTheWrites) {
    write(mpu::PWR_MGMT_1, {0x00});
    std::vector<uint8_t> image(3062);
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
    mpu.set_logging(true);
    for (size_t at = 0; at < image.size(); at += 16) {
        const size_t n = std::min<size_t>(16, image.size() - at);
        write(mpu::BANK_SEL, {static_cast<uint8_t>(at >> 8), static_cast<uint8_t>(at)});
        write(mpu::MEM_R_W, std::vector<uint8_t>(image.begin() + at, image.begin() + at + n));
        write(mpu::BANK_SEL, {static_cast<uint8_t>(at >> 8), static_cast<uint8_t>(at)});
        ASSERT_EQ(read(mpu::MEM_R_W, n),
                  std::vector<uint8_t>(image.begin() + at, image.begin() + at + n))
            << "chunk at " << at;
    }
    ASSERT_EQ(mpu.mem_writes().size(), 192u);
    EXPECT_EQ(mpu.mem_writes()[5].addr, 0x0050);
    EXPECT_EQ(mpu.mem_writes().back().addr, 0x0BF0);
    EXPECT_EQ(mpu.mem_writes().back().bytes, std::vector<uint8_t>(image.end() - 6, image.end()));
    // The register log has every byte the bus wrote, in order.
    EXPECT_EQ(mpu.reg_writes()[0].reg, mpu::BANK_SEL);
    EXPECT_EQ(mpu.reg_writes()[1].reg, mpu::MEM_START_ADDR);
    EXPECT_EQ(mpu.reg_writes()[2].reg, mpu::MEM_R_W);
    write(mpu::PRGM_START_H, {0x04, 0x00});
    EXPECT_EQ(mpu.regs().get16(mpu::PRGM_START_H), 0x0400);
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

// A test can make each transfer of an operation fail in turn: the n-th from now has its
// address refused, once.
TEST_F(BusTest, NthTransactionFromNowHasItsAddressRefused) {
    for (int n : {1, 2, 3}) {
        SCOPED_TRACE(n);
        mpu.nack_transaction(n);
        uint8_t b = 0x11;
        std::vector<int> results;
        for (int i = 0; i < 4; ++i) results.push_back(i2cWrite(0x68, mpu::SMPLRT_DIV, 1, &b));
        std::vector<int> want(4, 0);
        want[n - 1] = 1;
        EXPECT_EQ(results, want);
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

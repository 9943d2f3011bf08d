// The chip refuses a master that breaks the bus timing of its datasheet, and reports a
// master that drives SDA high while the chip pulls it low.
#include <string>

#include "tests/i2c_fixture.h"

namespace vardo::test {
namespace {

using Rule = sim::mpu::BusTiming::Rule;

// A master with every phase's length set, in nanoseconds (each pin write adds its own 4
// core cycles, 56 ns).
struct Phases {
    int low = 2000, high = 1000, su_sta = 1000, hd_sta = 1000, su_dat = 500, su_sto = 1000,
        buf = 2000;
};

class TimedMaster : public BusTest {
  protected:
    void wait(int ns) { board.consume(static_cast<sim::Ticks>(ns) * sim::kTicksPerUs / 1000); }
    void start(const Phases& p) {
        SDA_OUT();
        IIC_SDA = 1;
        if (!scl()) {  // a repeated start; from idle the clock is high already
            wait(p.low);
            IIC_SCL = 1;
        }
        wait(p.su_sta);
        IIC_SDA = 0;
        wait(p.hd_sta);
        IIC_SCL = 0;
    }
    void clock(const Phases& p, int bit) {
        wait(p.low - p.su_dat);
        IIC_SDA = bit;
        wait(p.su_dat);
        IIC_SCL = 1;
        wait(p.high);
        IIC_SCL = 0;
    }
    void send(const Phases& p, uint8_t byte) {
        SDA_OUT();
        for (int i = 7; i >= 0; --i) clock(p, (byte >> i) & 1);
        SDA_IN();  // the acknowledge is the chip's
        clock(p, 1);
    }
    void stop(const Phases& p) {
        SDA_OUT();
        IIC_SDA = 0;
        wait(p.low);
        IIC_SCL = 1;
        wait(p.su_sto);
        IIC_SDA = 1;
        wait(p.buf);
    }
    // Register write, then a register read's header with its repeated start.
    void frames(const Phases& p) {
        start(p);
        send(p, 0xD0);
        send(p, 0x19);
        send(p, 0x07);
        stop(p);
        start(p);
        send(p, 0xD0);
        send(p, 0x75);
        start(p);
        send(p, 0xD1);
        stop(p);
    }
};

TEST_F(TimedMaster, EachRuleOfTheTimingTableRefusesAMasterThatBreaksIt) {
    struct Case {
        const char* rule_name;
        Rule rule;
        void (*shorten)(Phases&);
    };
    const Case cases[] = {
        {"SCL low time tLOW", Rule::SclLow, [](Phases& p) { p.low = 1100, p.su_dat = 400; }},
        {"SCL high time tHIGH", Rule::SclHigh, [](Phases& p) { p.high = 450; }},
        {"start set-up time tSU;STA", Rule::StartSetup, [](Phases& p) { p.su_sta = 450; }},
        {"start hold time tHD;STA", Rule::StartHold, [](Phases& p) { p.hd_sta = 450; }},
        {"data set-up time tSU;DAT", Rule::DataSetup, [](Phases& p) { p.su_dat = 0; }},
        {"bus free time tBUF", Rule::BusFree, [](Phases& p) { p.buf = 0, p.su_sta = 700; }},
        {"stop set-up time tSU;STO", Rule::StopSetup, [](Phases& p) { p.su_sto = 450; }},
        {"SCL clock period", Rule::SclPeriod, [](Phases& p) { p.low = 1400, p.high = 700; }},
    };
    {
        SCOPED_TRACE("every phase long enough");
        EXPECT_NO_THROW(frames(Phases{}));
        EXPECT_EQ(mpu.regs().get(0x19), 0x07);
        for (int r = 0; r < Rule::kRules; ++r)
            EXPECT_EQ(mpu.timing().violations(Rule(r)).count, 0u)
                << sim::mpu::BusTiming::name(Rule(r));
    }
    mpu.timing().enforce_all();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule_name);
        Phases p;
        c.shorten(p);
        try {
            frames(p);
            ADD_FAILURE() << "no model error";
        } catch (const sim::SimFault& e) {
            EXPECT_NE(std::string(e.what()).find(c.rule_name), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(" ns (minimum "), std::string::npos) << e.what();
        }
        EXPECT_GE(mpu.timing().violations(c.rule).count, 1u) << mpu.timing().shortest(c.rule);
        // Back to an idle bus for the next case.
        mpu.timing().set_enabled(false);
        stop(Phases{});
        mpu.timing().set_enabled(true);
    }
}

// The firmware's bus meets every enforced rule. Two it breaks on every transfer, as it is
// written (no wait between SCL and SDA rising at a stop; none before the clock rises for a
// repeated start); those are counted, not fatal, unless enforced.
TEST_F(BusTest, TheFirmwaresBusMeetsTheEnforcedRules) {
    uint8_t b[4] = {1, 2, 3, 4};
    ASSERT_EQ(i2cWrite(0x68, 0x19, 4, b), 0);
    ASSERT_EQ(i2cRead(0x68, 0x19, 4, b), 0);
    EXPECT_EQ(I2C_ReadOneByte(0xD0, 0x75), 0x68);
    for (int r = 0; r < Rule::kRules; ++r) {
        const Rule rule = Rule(r);
        SCOPED_TRACE(sim::mpu::BusTiming::name(rule));
        if (mpu.timing().enforced(rule)) {
            EXPECT_EQ(mpu.timing().violations(rule).count, 0u);
        }
    }
    EXPECT_GT(mpu.timing().violations(Rule::StopSetup).count, 0u);
    EXPECT_GT(mpu.timing().violations(Rule::SclLowRestart).count, 0u);
    mpu.timing().enforce_all();
    EXPECT_THROW(i2cRead(0x68, 0x19, 1, b), sim::SimFault);
}

// The chip pulls SDA low for its acknowledge as SCL falls after the eighth bit. A master
// still driving the line high then is reported; so is one that drives it high in the
// middle of the chip's data bits.
TEST_F(TimedMaster, ContentionWithTheChipIsReported) {
    Phases p;
    start(p);
    for (int i = 7; i >= 0; --i) clock(p, (0xD1 >> i) & 1);  // read address, ends on a 1
    EXPECT_EQ(mpu.contention().count, 1u) << "the chip's acknowledge against a driven 1";
    SDA_IN();
    EXPECT_FALSE(sda()) << "released, the chip's low shows";
    clock(p, 1);
    mpu.set_contention_fatal(true);
    // WHO_AM_I's register pointer is 0: the chip sends 0x00, pulling SDA low; a master
    // that drives SDA high now fights it.
    IIC_SDA = 1;
    EXPECT_THROW(SDA_OUT(), sim::SimFault);
    EXPECT_EQ(mpu.contention().count, 2u);
    mpu.set_contention_fatal(false);
    SDA_IN();
}

// The firmware, as written, lets the chip's acknowledge meet its own driven 1 for the
// couple of microseconds before it releases SDA (2.6 us in the image's time). Counted, not
// fatal by default.
TEST_F(BusTest, TheFirmwaresAcknowledgeWaitMeetsTheChipsAcknowledge) {
    uint8_t b = 0;
    ASSERT_EQ(i2cRead(0x68, 0x75, 1, &b), 0);  // 0x75 and 0xD1 end on a 1
    EXPECT_EQ(mpu.contention().count, 2u);
    EXPECT_LE(mpu.contention().longest, sim::us(3));
}

}  // namespace
}  // namespace vardo::test

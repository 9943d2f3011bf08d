// Board support: clock, interrupt controller, delays, console, motor outputs, encoders,
// sensor line and battery input, each initialiser called on its own.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

#include "tests/fixture.h"

// Drives the board-support routines one at a time against a simulated STM32F1. A typical test
// presets registers with poke, calls one routine, then reads the result back with peek or asks the
// board model what follows from it: clock rates, pin levels, duty cycles, elapsed ticks. Presets
// stand for leftovers that a routine must replace or for neighbouring fields that it must keep, so
// their values matter as much as the expected ones. Tests that check durations or rates at 72 MHz
// call Stm32_Clock_Init(9) first, because the core otherwise runs on the 8 MHz internal
// oscillator.
extern "C" int vardo_fw_fputc(int ch, FILE* f);  // the firmware's fputc, renamed on the PC

namespace vardo::test {
namespace {

using BoardSupportTest = FirmwareTest;

TEST_F(BoardSupportTest, ClockInitRunsTheCoreAt72MHzFromThePll) {
    poke(RCC->APB2ENR, 0xFFFF);  // left over from before: the reset of the tree clears it
    // Points the vector table at RAM first, so that finding the flash base afterwards proves the
    // routine wrote VTOR.
    poke(SCB->VTOR, 0x20000000);
    Stm32_Clock_Init(9);
    const uint32_t cfgr = peek(RCC->CFGR);
    EXPECT_EQ((cfgr >> 16) & 1, 1u) << "PLL source HSE";
    // The field holds the multiplier minus two: an argument of 9 gives 7, and the 8 MHz crystal
    // times 9 gives 72 MHz.
    EXPECT_EQ((cfgr >> 18) & 0xF, 7u) << "PLL multiplier field";
    // Halving is required here: APB1 may run at no more than 36 MHz on this chip.
    EXPECT_EQ((cfgr >> 8) & 7, 4u) << "APB1 = HCLK / 2";
    EXPECT_EQ((cfgr >> 11) & 7, 0u) << "APB2 = HCLK";
    EXPECT_EQ((cfgr >> 4) & 0xF, 0u) << "AHB = SYSCLK";
    EXPECT_EQ((cfgr >> 2) & 3, 2u) << "switch status PLL";
    // The mask picks the latency bits 0 to 2 and the prefetch enable bit 4, leaving out the
    // read-only prefetch status bit. Flash needs two wait states above 48 MHz.
    EXPECT_EQ(peek(FLASH->ACR) & 0x17, 0x12u) << "two wait states, prefetch on";
    EXPECT_EQ(peek(SCB->VTOR), 0x08000000u);
    EXPECT_EQ(peek(RCC->APB2ENR), 0u);
    // 0x14 is the register's reset value, with the SRAM and flash interface clocks on during
    // sleep.
    EXPECT_EQ(peek(RCC->AHBENR), 0x14u);
    EXPECT_EQ(board.sysclk_hz(), 72'000'000u);
    EXPECT_EQ(board.pclk1_hz(), 36'000'000u);
    EXPECT_EQ(board.pclk2_hz(), 72'000'000u);
}

// No time-out: the start-up stays in the clock set-up, on the internal oscillator, until the
// board model sees that nothing can ever set the ready flag and ends the run naming it.
TEST_F(BoardSupportTest, StartUpWaitsForeverForACrystalThatNeverStarts) {
    board.rcc().set_hse_fails(true);
    auto r = board.run(sim::firmware_main, sim::ms(500));
    // Half a second in, the wait is not yet reported as a failure; the 8 MHz clock, empty console
    // and zero bring-ups show that nothing past the clock set-up has run.
    EXPECT_FALSE(r.failure) << r.reason;
    EXPECT_EQ(board.sysclk_hz(), 8'000'000u);
    EXPECT_EQ(console(), "");
    EXPECT_EQ(bring_ups(), 0);

    // The limit is a point in board time, not a duration, hence the addition to now().
    r = board.run(sim::firmware_main, board.now() + sim::ms(3000));
    EXPECT_TRUE(r.failure);
    for (const char* part : {"hang: Stm32_Clock_Init", "RCC_CR (0x40021000)",
                             "HSERDY (bit 17) never sets", "crystal does not start"}) {
        EXPECT_NE(r.reason.find(part), std::string::npos) << r.reason;
    }
}

// Only the top four bits of a priority byte exist on this chip. Group g gives g of them to
// pre-emption and the rest to sub-priority, and PRIGROUP is 7 - g. For the encoders, group 1 puts
// pre 1 at bit 3 of the nibble and sub 3 below it: 8 + 3 = 0xB, so the byte is 0xB0 and PRIGROUP
// is 6.
TEST_F(BoardSupportTest, NvicInitSetsGroupEnableAndPriorityByte) {
    struct Case {
        u8 pre, sub, channel, group;
        uint8_t byte;
        unsigned prigroup;
    };
    const std::vector<Case> cases = {
        {1, 3, 28, 1, 0xB0, 6},                           // the encoders
        {2, 1, 23, 2, 0x90, 5},                           // the sensor line
        {0, 15, 40, 0, 0xF0, 7}, {3, 0, 41, 0, 0x00, 7},  // group 0 has no pre-emption bits
        {15, 9, 42, 4, 0xF0, 3}, {1, 1, 6, 3, 0x30, 4},
    };
    for (const auto& c : cases) {
        MY_NVIC_Init(c.pre, c.sub, c.channel, c.group);
        EXPECT_EQ(board.scb().prigroup(), c.prigroup) << "channel " << int(c.channel);
        EXPECT_EQ(peek(NVIC->IP[c.channel]), c.byte) << "channel " << int(c.channel);
        // Each ISER word covers 32 channels, so channel 40 is bit 8 of ISER[1].
        EXPECT_EQ((peek(NVIC->ISER[c.channel / 32]) >> (c.channel % 32)) & 1, 1u)
            << "channel " << int(c.channel);
    }
    // Comparing whole words after the loop shows that each call left the earlier channels enabled
    // and switched on no others.
    EXPECT_EQ(peek(NVIC->ISER[0]), (1u << 28) | (1u << 23) | (1u << 6));
    EXPECT_EQ(peek(NVIC->ISER[1]), (1u << 8) | (1u << 9) | (1u << 10));
}

// Routing one line leaves the other lines' ports and the other edge as they were.
TEST_F(BoardSupportTest, ExtiConfigRoutesAPinAndAddsEdges) {
    struct Case {
        u8 port, line, edges;
        unsigned cr;
        uint32_t exticr;  // after a preset of 0x3333
        bool falling, rising;
    };
    const std::vector<Case> cases = {
        {GPIO_B, 5, FTIR, 1, 0x3313, true, false},
        {GPIO_A, 0, RTIR, 0, 0x3330, false, true},
        {GPIO_C, 15, FTIR | RTIR, 3, 0x2333, true, true},
    };
    for (const auto& c : cases) {
        poke(RCC->APB2ENR, 1);  // AFIO clock, for the presets
        poke(AFIO->EXTICR[c.cr], 0x3333);
        poke(EXTI->IMR, 0);
        poke(EXTI->FTSR, 0);
        // Bit 3 belongs to another line and must survive; a routine that assigned RTSR instead of
        // adding to it would lose it.
        poke(EXTI->RTSR, 1u << 3);
        Ex_NVIC_Config(c.port, c.line, c.edges);
        const uint32_t bit = 1u << c.line;
        EXPECT_EQ(peek(AFIO->EXTICR[c.cr]), c.exticr) << "line " << int(c.line);
        EXPECT_EQ(peek(EXTI->IMR), bit) << "line " << int(c.line);
        EXPECT_EQ(peek(EXTI->FTSR), c.falling ? bit : 0) << "line " << int(c.line);
        EXPECT_EQ(peek(EXTI->RTSR), (1u << 3) | (c.rising ? bit : 0)) << "line " << int(c.line);
    }
    EXPECT_FALSE(board.nvic().enabled(23));
}

TEST_F(BoardSupportTest, CoreRoutinesReachTheCore) {
    INTX_DISABLE();
    EXPECT_TRUE(board.primask());
    INTX_ENABLE();
    EXPECT_FALSE(board.primask());
    // Standby: fw_hardware_test.
}

// SysTick at 9 MHz: the load is the count of 1/9 us ticks and the wait lasts that long.
TEST_F(BoardSupportTest, DelaysLoadTheirCountAndWaitThatLong) {
    Stm32_Clock_Init(9);
    // Bit 2 selects the core clock. delay_init has to clear it to count at 72 / 8 = 9 MHz; left
    // set, every delay would be eight times too short.
    poke(SysTick->CTRL, 1u << 2);
    delay_init(72);
    EXPECT_EQ(peek(SysTick->CTRL) & (1u << 2), 0u);
    struct Case {
        const char* what;
        std::function<void()> call;
        uint32_t load;
        sim::Ticks lasts;
    };
    // The load is 9 per microsecond or 9000 per millisecond. The last case is the longest that
    // fits the 24-bit counter: 1864135 * 9 = 16777215 = 2^24 - 1.
    const std::vector<Case> cases = {
        {"delay_ms(200)", [] { delay_ms(200); }, 1800000, sim::ms(200)},
        {"delay_ms(3)", [] { delay_ms(3); }, 27000, sim::ms(3)},
        {"delay_us(1)", [] { delay_us(1); }, 9, sim::us(1)},
        {"delay_us(2)", [] { delay_us(2); }, 18, sim::us(2)},
        {"delay_us(1864135)", [] { delay_us(1864135); }, 16777215, sim::us(1864135)},
    };
    for (const auto& c : cases) {
        const sim::Ticks start = board.now();
        c.call();
        const sim::Ticks took = board.now() - start;
        EXPECT_EQ(board.systick().load(), c.load) << c.what;
        EXPECT_GE(took, c.lasts) << c.what;
        // The 3 us margin covers the call itself; a wait may run slightly long but never short.
        EXPECT_LE(took, c.lasts + sim::us(3)) << c.what;
        EXPECT_EQ(peek(SysTick->CTRL) & 1, 0u) << c.what << ": counter stopped";
        EXPECT_EQ(peek(SysTick->VAL), 0u) << c.what;
    }
}

TEST_F(BoardSupportTest, UartInitDivisorFromClockAndBaud) {
    struct Case {
        u32 pclk2, baud;
        uint32_t brr;
    };
    // BRR is the peripheral clock divided by the baud rate, fraction dropped: 72000000 / 128000 =
    // 562.5 gives 562 = 0x232, while 115200 divides evenly into 625 = 0x271.
    const std::vector<Case> cases = {
        {72, 128000, 0x232}, {72, 115200, 0x271}, {72, 9600, 0x1D4C}, {36, 9600, 0xEA6}};
    for (const auto& c : cases) {
        uart_init(c.pclk2, c.baud);
        EXPECT_EQ(peek(USART1->BRR), c.brr) << c.pclk2 << " MHz, " << c.baud << " baud";
        EXPECT_EQ(peek(USART1->CR1), 0x200Cu) << "UE, TE, RE and nothing else";
    }
}

TEST_F(BoardSupportTest, UartInitConfiguresOnlyPa9AndPa10) {
    uart_init(72, 128000);
    // One nibble per pin from PA8 up: PA9 is B, alternate-function push-pull output, and PA10 is
    // 8, input with pull. The remaining 4s are the reset state, floating input.
    EXPECT_EQ(peek(GPIOA->CRH), 0x444448B4u);
    // For an input with pull, the ODR bit picks the direction: 0 pulls down, 1 pulls up.
    EXPECT_EQ(peek(GPIOA->ODR) & (1u << 10), 0u) << "PA10 pulled down";
    EXPECT_EQ(peek(RCC->APB2ENR) & ((1u << 2) | (1u << 14)), (1u << 2) | (1u << 14));
}

// fputc waits for the previous character, not for its own: the first goes out at once.
TEST_F(BoardSupportTest, ConsoleSendsEachByteAsGivenOneFrameApart) {
    Stm32_Clock_Init(9);
    uart_init(72, 128000);
    // With this flag set, the characters go to USART1; the last check confirms that USART3 stays
    // silent.
    Flag_Show = 1;
    const sim::Ticks start = board.now();
    // Adding 0 promotes 'A' to int, since a braced list in a range-for needs elements of a single
    // type. 0xB3 lies outside ASCII and shows that the high bit gets through.
    for (int ch : {0x0D, 0x0A, 'A' + 0, 0xB3}) EXPECT_EQ(vardo_fw_fputc(ch, stdout), ch);
    const auto& sent = board.usart1().sent();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0].value, 0x0D);
    EXPECT_EQ(sent[1].value, 0x0A);
    EXPECT_EQ(sent[2].value, 'A');
    EXPECT_EQ(sent[3].value, 0xB3);
    EXPECT_LT(sent[0].at - start, sim::us(2));
    const sim::Ticks frame = 10 * 0x232;  // ten bits, each BRR clocks of 72 MHz
    for (size_t i = 1; i < sent.size(); ++i) {
        EXPECT_NEAR(double(sent[i].at - sent[i - 1].at), double(frame), double(sim::us(1)));
    }
    EXPECT_TRUE(board.usart3().sent().empty());
}

// usart1_send writes first and then waits until the character has left.
TEST_F(BoardSupportTest, Usart1SendReturnsAfterItsCharacter) {
    Stm32_Clock_Init(9);
    uart_init(72, 128000);
    const sim::Ticks start = board.now();
    usart1_send('x');
    ASSERT_EQ(board.usart1().text(), "x");
    // A frame is 10 * 562 = 5620 clocks, or 78.06 us at 72 MHz, so returning before 78 us would
    // mean the character was still going out.
    EXPECT_GE(board.now() - start, sim::us(78));
    EXPECT_LE(board.now() - start, sim::us(80));
}

TEST_F(BoardSupportTest, PwmInitSetsUpPinsAndTim3) {
    Stm32_Clock_Init(9);
    // Port B needs its clock before the presets below can reach its registers.
    poke(RCC->APB2ENR, 1u << 3);
    poke(GPIOB->CRH, 0x11113333);  // the low half belongs to others
    poke(GPIOB->ODR, 0);
    Kestrel_PWM_Init(7199, 0);
    // The upper half becomes four push-pull outputs, PB12 to PB15, for the direction lines; the
    // lower half keeps its preset.
    EXPECT_EQ(peek(GPIOB->CRH), 0x22223333u);
    EXPECT_EQ(peek(GPIOB->CRL), 0x444444BBu);
    EXPECT_EQ(peek(GPIOB->IDR) & 0xF000, 0u) << "direction lines low";
    EXPECT_EQ(peek(TIM3->ARR), 7199u);
    EXPECT_EQ(peek(TIM3->PSC), 0u);
    // Both channels use PWM mode 1 with compare preload, so a new compare value takes effect only
    // at the next update event.
    EXPECT_EQ(peek(TIM3->CCMR2), 0x6868u);
    EXPECT_EQ(peek(TIM3->CCER), 0x1100u);
    EXPECT_EQ(peek(TIM3->CR1), 0x81u);
    EXPECT_EQ(peek(TIM3->CCR3), 0u);
    EXPECT_EQ(peek(TIM3->CCR4), 0u);
    EXPECT_EQ(board.tim(3).duty(3), 0.0);
    EXPECT_EQ(board.tim(3).duty(4), 0.0);

    // 72 MHz counter, 7200 counts a period: 10 kHz.
    const uint16_t c0 = board.tim(3).counter();
    board.consume(1000);
    // With no prescaler one clock is one count, and a reload value of 7199 gives 7200 states,
    // hence the modulus.
    EXPECT_EQ(board.tim(3).counter(), (c0 + 1000) % 7200);

    Set_Pwm(3600, 6900);
    // A whole period guarantees an update event, which moves the preloaded compare values into use
    // before the duty is read.
    board.consume(7200);
    // The first argument of Set_Pwm drives channel 4 and the second channel 3: 3600 of 7200 counts
    // is one half.
    EXPECT_DOUBLE_EQ(board.tim(3).duty(4), 0.5);
    EXPECT_DOUBLE_EQ(board.tim(3).duty(3), 6900.0 / 7200.0);
}

TEST_F(BoardSupportTest, EncoderInitSetsUpEachTimer) {
    struct Case {
        int n;
        void (*init)();
        TIM_TypeDef* tim;
        GPIO_TypeDef* port;
        uint32_t crl;  // after a preset of 0x33333333
        unsigned irq;
    };
    const std::vector<Case> cases = {
        {2, Encoder_Init_TIM2, TIM2, GPIOA, 0x33333344, 28},
        {4, Encoder_Init_TIM4, TIM4, GPIOB, 0x44333333, 30},
    };
    for (const auto& c : cases) {
        // Timer and port clocks go on first so that the presets below take hold.
        poke(RCC->APB1ENR, 0x7);
        poke(RCC->APB2ENR, 0xC);
        poke(c.port->CRL, 0x33333333);
        poke(c.tim->CCER, 0x22);                  // inputs inverted
        poke(c.tim->CR1, (1u << 8) | (1u << 5));  // clock division, centre-aligned
        c.init();
        EXPECT_EQ(peek(c.port->CRL), c.crl) << "TIM" << c.n;
        EXPECT_EQ(peek(c.tim->PSC), 0u) << "TIM" << c.n;
        EXPECT_EQ(peek(c.tim->ARR), 65535u) << "TIM" << c.n;
        EXPECT_EQ(peek(c.tim->CCMR1), 0x0131u) << "TIM" << c.n;
        EXPECT_EQ(peek(c.tim->CCER), 0u) << "TIM" << c.n;
        // Encoder mode 3 counts the edges of both inputs, four counts per quadrature cycle.
        EXPECT_EQ(peek(c.tim->SMCR) & 7, 3u) << "TIM" << c.n;
        EXPECT_EQ(peek(c.tim->CR1), 1u) << "TIM" << c.n;
        EXPECT_EQ(peek(c.tim->DIER), 0x41u) << "TIM" << c.n;
        EXPECT_TRUE(board.nvic().enabled(c.irq)) << "TIM" << c.n;
        // Pre-emption 1 and sub-priority 3 in group 1, the first case of the NVIC test.
        EXPECT_EQ(board.nvic().priority(c.irq), 0xB0) << "TIM" << c.n;
        EXPECT_EQ(board.scb().prigroup(), 6u) << "TIM" << c.n;
    }
}

TEST_F(BoardSupportTest, ReadEncoderGivesSignedCountAndClears) {
    Encoder_Init_TIM2();
    Encoder_Init_TIM4();
    struct Case {
        u8 timer;
        uint32_t tim2, tim4;  // counters before
        int reading;
        uint32_t tim2_after, tim4_after;
    };
    // The 16-bit counter is read as two's complement: 65531 becomes 65531 - 65536 = -5, and 32768
    // becomes -32768. Only the timer asked for is cleared; numbers 1 and 5 return 0 and leave both
    // counters alone.
    const std::vector<Case> cases = {
        {2, 7, 9, 7, 0, 9},         {4, 7, 65531, -5, 7, 0}, {2, 32768, 1, -32768, 0, 1},
        {4, 3, 32767, 32767, 3, 0}, {4, 3, 65535, -1, 3, 0}, {1, 7, 9, 0, 7, 9},
        {5, 7, 9, 0, 7, 9},
    };
    for (const auto& c : cases) {
        poke(TIM2->CNT, c.tim2);
        poke(TIM4->CNT, c.tim4);
        EXPECT_EQ(Read_Encoder(c.timer), c.reading) << "Read_Encoder(" << int(c.timer) << ")";
        EXPECT_EQ(peek(TIM2->CNT), c.tim2_after) << "Read_Encoder(" << int(c.timer) << ")";
        EXPECT_EQ(peek(TIM4->CNT), c.tim4_after) << "Read_Encoder(" << int(c.timer) << ")";
    }
}

// A wheel turning backwards from a cleared counter wraps it: one update interrupt, which
// only acknowledges itself, and the reading is still the signed movement.
TEST_F(BoardSupportTest, EncoderWrapIsAcknowledgedAndChangesNoReading) {
    Stm32_Clock_Init(9);
    Encoder_Init_TIM2();
    // TIM2 counts the right wheel.
    const sim::PinId a = sim::wiring::kEncoders[1].phase[0], b = sim::wiring::kEncoders[1].phase[1];
    auto set = [&](bool la, bool lb) {
        board.pins().drive(a, sim::Source::World, sim::Strength::Device, la);
        board.pins().drive(b, sim::Source::World, sim::Strength::Device, lb);
        // Lets the timer see this state before the next one; each call in the sequence below
        // changes a single input, as real quadrature does.
        board.run_until(board.now() + sim::us(20));
    };
    set(false, false);
    // Taken after the inputs settle, so that only interrupts from the backward steps are counted.
    const uint64_t taken = board.stats().exceptions_taken;
    // Input 2 leading: counts down.
    const std::vector<std::pair<bool, bool>> backwards = {
        {false, true}, {true, true}, {true, false}, {false, false}, {false, true}};
    for (const auto& [la, lb] : backwards) set(la, lb);
    // Five steps down from 0: the first wraps to 65535 and raises the update, and the other four
    // reach 65531, read as -5.
    EXPECT_EQ(peek(TIM2->CNT), 65531u);
    EXPECT_EQ(board.stats().exceptions_taken - taken, 1u);
    EXPECT_EQ(peek(TIM2->SR) & 1, 0u) << "update flag cleared by the handler";
    EXPECT_EQ(Read_Encoder(2), -5);
}

TEST_F(BoardSupportTest, ExtiInitArmsTheSensorLine) {
    uart_init(72, 128000);  // a cycle run too often ends in telemetry: let it go out
    Flag_Show = 1;
    EXTI_Init();
    EXPECT_EQ(board.pins().level(kInt), true) << "pulled up";
    EXPECT_EQ(peek(INT), 1u);
    EXPECT_EQ((peek(GPIOB->CRL) >> 20) & 0xF, 8u);
    EXPECT_EQ((peek(AFIO->EXTICR[1]) >> 4) & 0xF, 1u) << "line 5 follows port B";
    EXPECT_EQ(peek(EXTI->IMR) & (1u << 5), 1u << 5);
    EXPECT_EQ(peek(EXTI->FTSR) & (1u << 5), 1u << 5);
    EXPECT_EQ(peek(EXTI->RTSR) & (1u << 5), 0u);
    EXPECT_TRUE(board.nvic().enabled(23));
    EXPECT_EQ(board.nvic().priority(23), 0x90);
    EXPECT_EQ(board.scb().prigroup(), 5u);

    // A falling edge starts a cycle, a rising one does not.
    board.pins().drive(kInt, sim::Source::Device, sim::Strength::Device, false);
    // Gives the handler time to start and set Flag_Target, which shows that a cycle ran.
    board.run_until(board.now() + sim::us(50));
    EXPECT_EQ(Flag_Target, 1);
    EXPECT_EQ(peek(EXTI->PR) & (1u << 5), 0u);
    // Once the device lets go, the pull-up takes the line high, and that is the rising edge.
    board.pins().release(kInt, sim::Source::Device);
    board.run_until(board.now() + sim::us(50));
    EXPECT_EQ(Flag_Target, 1);
    EXPECT_EQ(peek(EXTI->PR) & (1u << 5), 0u);
}

TEST_F(BoardSupportTest, AdcInitCalibratesAndPreparesChannel4) {
    Stm32_Clock_Init(9);
    // Presets the two-bit field to 1. Merely OR-ing in the wanted 2 would give 3, a division by 8;
    // replacing it gives 72 / 6 = 12 MHz, below the converter's 14 MHz limit.
    poke(RCC->CFGR, peek(RCC->CFGR) | (1u << 14));  // a prescaler left over: replaced
    Adc_Init();
    const uint32_t cr2 = peek(ADC1->CR2);
    EXPECT_EQ(cr2 & 1, 1u) << "ADC on";
    // The hardware clears both calibration bits when it is done, so zeros mean that the routine
    // waited for the end.
    EXPECT_EQ(cr2 & 0xC, 0u) << "calibration finished";
    EXPECT_EQ(cr2 & 2, 0u) << "single conversion";
    EXPECT_EQ((cr2 >> 17) & 7, 7u) << "software start";
    // On this family a software start works only with the external trigger enabled.
    EXPECT_EQ((cr2 >> 20) & 1, 1u) << "external trigger enabled";
    EXPECT_EQ(cr2 & (1u << 11), 0u) << "right-aligned";
    // Bits 12 to 14 belong to channel 4; 7 is the longest sampling time.
    EXPECT_EQ(peek(ADC1->SMPR2), 0x00007000u);
    EXPECT_EQ(peek(ADC1->SQR1), 0u);
    EXPECT_EQ((peek(RCC->CFGR) >> 14) & 3, 2u);
    EXPECT_EQ((peek(GPIOA->CRL) >> 16) & 0xF, 0u) << "PA4 analogue";
}

// The conversion code of the battery channel in hundredths of a volt, truncated.
TEST_F(BoardSupportTest, BatteryVoltFromTheConversion) {
    Stm32_Clock_Init(9);
    Adc_Init();
    const std::vector<std::pair<u16, int>> cases = {
        {0, 0}, {1000, 617}, {2048, 1264}, {4095, 2529}};
    for (const auto& [code, centivolts] : cases) {
        // An input voltage that the converter turns into exactly `code`.
        bool found = false;
        // Sweeps one code's width in sixteenths, from half a step below the nominal voltage
        // upwards, so the test need not know how the converter model rounds. The input that
        // matched stays applied for Get_battery_volt.
        for (int k = 0; k < 16 && !found; ++k) {
            // For code 0 the sweep starts below zero volts, hence the clamp.
            const double v = std::max(0.0, (code - 0.5 + k / 16.0) * sim::Adc::kVref / 4096);
            board.adc1().set_input(Battery_Ch, [v] { return v; });
            found = Get_Adc(Battery_Ch) == code;
        }
        ASSERT_TRUE(found) << "no input voltage converts to " << code;
        EXPECT_EQ(Get_battery_volt(), centivolts) << "code " << code;
    }
}

}  // namespace
}  // namespace vardo::test

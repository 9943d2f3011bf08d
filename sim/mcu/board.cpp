// The board: builds and maps the peripheral models, wires them to each other, and runs the
// firmware's main through system resets to the run's end.
#include "sim/mcu/board.h"

#include <algorithm>

#include "firmware/chip/stm32f103.h"
#include "sim/mcu/peripherals.h"

namespace vardo::sim {

// Top of a stack of boards linked through `previous_`; null while no board exists, which
// `current()` turns into a SimFault.
Board* Board::current_ = nullptr;

void Board::no_current() {
    throw SimFault("register access with no board");
}

// `previous_` takes the old `current_` before the body overwrites it, so a board created while
// another lives hides that one until its own destruction.
Board::Board() : previous_(current_) {
    current_ = this;
    pins_ = std::make_unique<Pins>();
    nvic_ = std::make_unique<Nvic>(*this);
    scb_ = std::make_unique<Scb>(*this);
    rcc_ = std::make_unique<Rcc>(*this);
    for (int p = 0; p < 7; ++p) gpio_[p] = std::make_unique<Gpio>(*this, p);
    afio_ = std::make_unique<Afio>(*this);
    exti_ = std::make_unique<Exti>(*this);
    systick_ = std::make_unique<SysTickTimer>(*this);
    tim2_ = std::make_unique<Timer>(*this, 2);
    tim3_ = std::make_unique<Timer>(*this, 3);
    tim4_ = std::make_unique<Timer>(*this, 4);
    usart1_ = std::make_unique<Usart>(*this, 1);
    usart3_ = std::make_unique<Usart>(*this, 3);
    adc1_ = std::make_unique<Adc>(*this);
    // The order of these two matters: `simple_[0]` must be the flash block, which
    // `flash_latency()` reads, and `simple_[1]` the power block mapped below.
    simple_.push_back(make_flash(*this));
    simple_.push_back(make_pwr(*this));

    map(TIM2_BASE, 0x400, tim2_.get());
    map(TIM3_BASE, 0x400, tim3_.get());
    map(TIM4_BASE, 0x400, tim4_.get());
    map(USART3_BASE, 0x400, usart3_.get());
    map(PWR_BASE, 0x400, simple_[1].get());
    map(AFIO_BASE, 0x400, afio_.get());
    map(EXTI_BASE, 0x400, exti_.get());
    // Ports lie 0x400 apart, so port 2 is mapped at GPIOA_BASE + 0x800.
    for (int p = 0; p < 7; ++p) map(GPIOA_BASE + 0x400u * p, 0x400, gpio_[p].get());
    map(ADC1_BASE, 0x400, adc1_.get());
    map(USART1_BASE, 0x400, usart1_.get());
    map(RCC_BASE, 0x400, rcc_.get());
    map(FLASH_R_BASE, 0x400, simple_[0].get());
    map(SysTick_BASE, 0x10, systick_.get());
    map(NVIC_BASE, 0xE04, nvic_.get());  // ISER .. STIR
    map(SCB_BASE, 0x40, scb_.get());

    // An APBxRSTR bit pulsed: the peripheral that bit gates returns to its reset state.
    rcc_->on_peripheral_reset([this](ClockGate g) {
        for (auto& r : regions_)
            if (r.p->gate() == g) r.p->reset();
    });
    // Runs last, when every model exists and is mapped, as a model's reset may reach others
    // through the board.
    for (auto& r : regions_) r.p->reset();
}

Board::~Board() {
    if (current_ == this) current_ = previous_;
}

Timer& Board::tim(int n) {
    switch (n) {
        case 2:
            return *tim2_;
        case 3:
            return *tim3_;
        case 4:
            return *tim4_;
    }
    throw SimFault("no timer TIM" + std::to_string(n) + " on this board");
}

uint32_t Board::sysclk_hz() const {
    return rcc_->clocks().sysclk;
}
uint32_t Board::pclk1_hz() const {
    return rcc_->clocks().pclk1;
}
uint32_t Board::pclk2_hz() const {
    return rcc_->clocks().pclk2;
}
void Board::remapped() {
    for (Timer* t : {tim2_.get(), tim3_.get(), tim4_.get()}) t->remap();
    for (Usart* u : {usart1_.get(), usart3_.get()}) u->remap();
    check_pins_soon();
}

// A pin a running peripheral uses was reconfigured. Firmware reconfigures a pin in two steps
// (clear the field, then set it), so the check waits a moment and judges the settled mode.
void Board::pin_modes_changed(int port, uint16_t pins) {
    // Collects the pins of this port that timers and USARTs use now; a change to other pins
    // schedules no check.
    uint16_t used = 0;
    for (Timer* t : {tim2_.get(), tim3_.get(), tim4_.get()}) used |= t->pins_in_use(port);
    for (Usart* u : {usart1_.get(), usart3_.get()}) used |= u->pins_in_use(port);
    if (used & pins) check_pins_soon();
}

void Board::check_pins_soon() {
    // A nonzero id means a check is already waiting. It serves later changes too, and they do not
    // postpone it: changes at 0 and 4 us are both judged at 10 us.
    if (pin_check_event_) return;
    pin_check_event_ = events_.schedule(
        now_ + us(10),
        [this] {
            // Cleared before the checks, so that one that throws leaves no stale id to block later
            // scheduling.
            pin_check_event_ = 0;
            for (Timer* t : {tim2_.get(), tim3_.get(), tim4_.get()}) t->check_pins();
            for (Usart* u : {usart1_.get(), usart3_.get()}) u->check_pins();
        },
        Owner::Mcu);
}

unsigned Board::flash_latency() {
    // Gives 0 while the constructor has not yet made the flash model.
    return simple_.empty() ? 0 : simple_[0]->read(0x00, 4) & 7;
}
bool Board::adc1_powered() const {
    return adc1_ && adc1_->powered();
}

// Virtual time is not turned back, and events not owned by the MCU stay queued, so the world
// outside carries on through the reset.
void Board::reset_mcu(bool by_debugger) {
    ++stats_.resets;
    if (by_debugger) ++stats_.debugger_resets;
    events_.drop_owned_by(Owner::Mcu);
    // Its event was just dropped with the MCU's others; a leftover id would keep
    // `check_pins_soon()` from ever scheduling again.
    pin_check_event_ = 0;
    primask_ = false;
    poll_until_ = holds_until_ = kNever;
    irq_lines_ = 0;
    for (auto& r : regions_) r.p->reset();
    if (reset_variables_) reset_variables_();
    for (auto& l : reset_listeners_) l();
}

// Only a system reset goes round the loop, calling `main` again with the same absolute `until`;
// every other outcome caught here returns a Result stamped with the current time.
Board::Result Board::run(const std::function<int()>& main, Ticks until) {
    end_ = until;
    in_run_ = true;
    // Restores the idle state on every way out, including an exception that none of the handlers
    // below catches.
    struct Leave {
        Board& b;
        ~Leave() {
            b.in_run_ = false;
            b.end_ = kNever;
        }
    } leave{*this};
    for (;;) {
        try {
            main();
            // Firmware is not expected to leave its main, so this counts as a failure.
            return {"main returned", true, now_};
        } catch (const SystemResetRequest&) {
            reset_mcu();
        } catch (const StandbyEntered&) {
            return {"the MCU entered standby (only a reset or the wake-up pin ends it)", false,
                    now_};
        } catch (const RunEnd& e) {
            return {e.reason, e.failure, now_};
        } catch (const SimFault& e) {
            // Also catches HangFault, which derives from SimFault.
            return {e.what(), true, now_};
        }
    }
}

}  // namespace vardo::sim

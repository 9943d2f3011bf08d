/*
 * Writes the level changes of chosen pins as a Value Change Dump. Signals are added first; start()
 * then writes the header and first levels, listens to the pins and schedules a repeating event for
 * each PWM signal. Pin callbacks and PWM events meet in on_change(), which drops repeats, chooses
 * a stamp and formats the line into a buffer. stop() empties that buffer before printing the last
 * stamp, so buffered and direct output stay in order.
 */
#include "sim/trace/vcd.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include "sim/mcu/peripherals.h"

namespace vardo::sim {

namespace {
// The firmware's PWM period in timer clocks (72 MHz): 10 kHz.
constexpr Ticks kPwmPeriod = 7200;
}  // namespace

// A unit of 0 becomes 1, as file_time() divides by it.
VcdTrace::VcdTrace(Board& b, std::string path, unsigned unit_ns)
    : b_(b), path_(std::move(path)), unit_ns_(unit_ns ? unit_ns : 1) {}

VcdTrace::VcdTrace(Board& b, std::FILE* out, unsigned unit_ns)
    : b_(b), unit_ns_(unit_ns ? unit_ns : 1), f_(out), owns_file_(false) {}

VcdTrace::~VcdTrace() {
    stop();
}

// Refused after the start because listeners hold pointers into signals_, which growth could move.
void VcdTrace::add(PinId pin, std::string name) {
    if (started_) throw SimFault("VCD trace: signal " + name + " added after the start");
    // Identifiers: printable characters from '!' on, two characters past 94 signals.
    size_t n = signals_.size();
    // Signal 0 is "!", 93 is "~" and 94 is "!" followed by a double quote. Two characters are the
    // most that Signal::line has room for.
    std::string id(1, static_cast<char>('!' + n % 94));
    if (n >= 94) id += static_cast<char>('!' + n / 94);
    signals_.push_back({pin, std::move(name), id, false});
}

void VcdTrace::add_pwm(PinId pin, std::string name, int timer, int channel) {
    add(pin, std::move(name));
    signals_.back().timer = timer;
    signals_.back().channel = channel;
}

// Board ticks to file units, rounded to nearest.
uint64_t VcdTrace::file_time() const {
    const uint64_t d = b_.now() - t0_;
    // The default unit: round(d / 72), what the general way below gives while d * 10^6 fits.
    constexpr uint64_t kDefaultPs = uint64_t{kDefaultUnitNs} * 1000;
    static_assert(kDefaultPs == 1'000'000);
    // For example 107 ticks give (107 + 36) / 72 = 1 and 108 give 2.
    if (unit_ns_ == kDefaultUnitNs && d < ~uint64_t{0} / 1'000'000)
        return (d + kTicksPerUs / 2) / kTicksPerUs;
    const uint64_t ps = d * 1'000'000 / kTicksPerUs;
    const uint64_t ps_per_unit = uint64_t{unit_ns_} * 1000;
    return (ps + ps_per_unit / 2) / ps_per_unit;
}

// Chooses the signal's source: the timer's duty while this holds, the pin's own level otherwise.
bool VcdTrace::pwm_active(const Signal& s) {
    return b_.gpio(s.pin.port).is_af_output(s.pin.pin);
}

void VcdTrace::start() {
    if (started_) return;
    if (owns_file_) {
        f_ = std::fopen(path_.c_str(), "w");
        if (!f_) throw SimFault("VCD trace: cannot write " + path_);
    }
    started_ = true;
    t0_ = b_.now();
    std::fprintf(f_, "$date vardo board time %llu ticks $end\n",
                 static_cast<unsigned long long>(t0_));
    std::fprintf(f_, "$version vardo sim $end\n$timescale %u ns $end\n", unit_ns_);
    std::fprintf(f_, "$scope module vardo $end\n");
    for (const auto& s : signals_)
        std::fprintf(f_, "$var wire 1 %s %s $end\n", s.id.c_str(), s.name.c_str());
    std::fprintf(f_, "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n");
    period_events_.resize(signals_.size());
    fall_events_.resize(signals_.size());
    for (size_t i = 0; i < signals_.size(); ++i) {
        Signal& s = signals_[i];
        s.level = b_.pins().level(s.pin);
        std::fprintf(f_, "%d%s\n", s.level ? 1 : 0, s.id.c_str());
        s.trace = this;
        s.index = i;
        // The level, the identifier and the newline: 3 bytes for "!", 4 for a two-character
        // identifier.
        s.line_len = s.id.size() + 2;
        std::copy(s.id.begin(), s.id.end(), s.line + 1);
        s.line[s.line_len - 1] = '\n';
        heard_.push_back(b_.pins().subscribe(s.pin, &VcdTrace::on_pin, &s));
        if (s.timer) {
            // First period start: where the counter wraps next.
            Ticks counter = b_.tim(s.timer).counter();
            // A counter at 7000 waits 200 ticks; one at 0, or past the period, waits a full 7200.
            Ticks wait = counter < kPwmPeriod ? kPwmPeriod - counter : kPwmPeriod;
            period_events_[i] = b_.events().schedule_scoped(
                b_.now() + wait, [this, i] { pwm_period(i); }, Owner::World);
        }
    }
    std::fprintf(f_, "$end\n");
    buf_ = std::make_unique<char[]>(kBuffer);
    last_time_ = 0;
    // Matches the "#0" already printed, so changes still at this tick go under it without a new
    // stamp.
    set_stamp(0);
    last_tick_ = b_.now();
}

void VcdTrace::on_pin(void* signal, PinId, bool level) {
    auto& s = *static_cast<Signal*>(signal);
    if (s.timer && s.trace->pwm_active(s)) return;
    s.trace->on_change(s, level);
}

void VcdTrace::flush() {
    // Takes no stream lock, so no other thread may use the stream meanwhile.
    if (used_) fwrite_unlocked(buf_.get(), 1, used_, f_);
    used_ = 0;
}

void VcdTrace::pwm_period(size_t i) {
    Signal& s = signals_[i];
    const Ticks start = b_.now();
    // Scheduled before the early return below, so the period keeps running while the pin is not in
    // its alternate function and the waveform can resume.
    period_events_[i] = b_.events().schedule_scoped(
        start + kPwmPeriod, [this, i] { pwm_period(i); }, Owner::World);
    if (!pwm_active(s)) {
        on_change(i, b_.pins().level(s.pin));
        return;
    }
    const double duty = b_.tim(s.timer).duty(s.channel);
    // A duty of 0.25 is high for 1800 ticks. At 0 the signal stays low and at 7200 it stays high,
    // neither needing a fall event.
    const Ticks high = static_cast<Ticks>(duty * static_cast<double>(kPwmPeriod) + 0.5);
    on_change(i, high > 0);
    if (high > 0 && high < kPwmPeriod) {
        // The previous period's fall has run: it came before this period's start.
        fall_events_[i] = b_.events().schedule_scoped(
            start + high, [this, i] { on_change(i, false); }, Owner::World);
    }
}

namespace {
// "00" .. "99": two digits at a time.
constexpr auto kPairs = [] {
    std::array<char, 200> t{};
    for (int i = 0; i < 100; ++i) {
        t[static_cast<size_t>(2 * i)] = static_cast<char>('0' + i / 10);
        t[static_cast<size_t>(2 * i + 1)] = static_cast<char>('0' + i % 10);
    }
    return t;
}();
}  // namespace

// From stamp 123456 (high digits "12", low 3456), 123460 only moves low to 3460. Then 130005 would
// take low to 10005, so set_stamp() works out "13" and 5, written as "13", "00", "05". Needs t
// above last_time_, or the step wraps.
char* VcdTrace::put_time(char* p, uint64_t t) {
    const uint64_t step = t - last_time_;
    if (step < kLow && low_ + step < kLow) {
        low_ += static_cast<unsigned>(step);
    } else {
        set_stamp(t);
    }
    // Below 10000 there are no high digits, and the number goes out without leading zeros.
    if (high_len_ == 0) return std::to_chars(p, p + kDigits, low_).ptr;
    // Copies a fixed size but advances by the real length; the low digits and what follows
    // overwrite the excess.
    std::memcpy(p, high_digits_, kDigits);
    p += high_len_;
    std::memcpy(p, &kPairs[2 * (low_ / 100)], 2);
    std::memcpy(p + 2, &kPairs[2 * (low_ % 100)], 2);
    return p + 4;
}

void VcdTrace::set_stamp(uint64_t t) {
    const uint64_t high = t / kLow;
    low_ = static_cast<unsigned>(t - high * kLow);
    char* const end =
        high ? std::to_chars(high_digits_, high_digits_ + kDigits, high).ptr : high_digits_;
    high_len_ = static_cast<size_t>(end - high_digits_);
}

void VcdTrace::on_change(Signal& s, bool level) {
    // Listeners and events live until the trace is destroyed, so changes can still arrive after
    // stop().
    if (!f_) return;
    if (s.level == level) return;
    s.level = level;
    // Changes at one board time share a stamp; a later board time never shares the previous
    // change's stamp nor goes before it.
    uint64_t t = last_time_;
    // With 1 us units, changes at ticks 72 and 80 both round to 1; the second is pushed to 2. A
    // dense burst can so run ahead of board time until file_time() catches up.
    if (b_.now() != last_tick_) t = std::max(file_time(), last_time_ + 1);
    // Millions of lines a simulated second: formatted straight into the buffer, the change
    // copied whole (the room past its end is the buffer's own).
    // At most '#', the digits, a newline, then the change.
    static_assert(kLineMax >= 2 + kDigits + sizeof s.line);
    if (used_ > kBuffer - kLineMax) flush();
    char* p = buf_.get() + used_;
    if (t != last_time_) {
        *p++ = '#';
        // last_time_ must still be the previous stamp here, as put_time() measures its step from
        // it.
        p = put_time(p, t);
        *p++ = '\n';
        last_time_ = t;
    }
    last_tick_ = b_.now();
    // All 4 bytes are copied, but a 3-byte line counts as 3, and the next line overwrites the
    // spare one.
    std::memcpy(p, s.line, sizeof s.line);
    *p = level ? '1' : '0';
    p += s.line_len;
    used_ = static_cast<size_t>(p - buf_.get());
    ++changes_;
}

void VcdTrace::stop() {
    if (!f_) return;
    flush();
    uint64_t t = file_time();
    // The closing stamp makes the last levels last until the stop; it is left out when it would
    // not be later than the last change.
    if (started_ && t > last_time_) std::fprintf(f_, "#%llu\n", static_cast<unsigned long long>(t));
    if (owns_file_) std::fclose(f_);
    f_ = nullptr;
}

}  // namespace vardo::sim

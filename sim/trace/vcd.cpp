#include "sim/trace/vcd.h"

namespace vardo::sim {

VcdTrace::VcdTrace(Board& b, std::string path, unsigned unit_ns)
    : b_(b),
      path_(std::move(path)),
      unit_ns_(unit_ns ? unit_ns : 1),
      self_(std::make_shared<VcdTrace*>(this)) {}

VcdTrace::~VcdTrace() {
    self_.reset();
    stop();
}

void VcdTrace::add(PinId pin, std::string name) {
    if (started_) throw SimFault("VCD trace: signal " + name + " added after the start");
    // Identifiers: printable characters from '!' on, two characters past 94 signals.
    size_t n = signals_.size();
    std::string id(1, static_cast<char>('!' + n % 94));
    if (n >= 94) id += static_cast<char>('!' + n / 94);
    signals_.push_back({pin, std::move(name), id, false});
}

// Board ticks to file units, rounded to nearest.
uint64_t VcdTrace::file_time() const {
    const uint64_t ps_per_unit = uint64_t{unit_ns_} * 1000;
    const uint64_t ps = (b_.now() - t0_) * 1'000'000 / kTicksPerUs;
    return (ps + ps_per_unit / 2) / ps_per_unit;
}

void VcdTrace::start() {
    if (started_) return;
    f_ = std::fopen(path_.c_str(), "w");
    if (!f_) throw SimFault("VCD trace: cannot write " + path_);
    started_ = true;
    t0_ = b_.now();
    std::fprintf(f_, "$date vardo board time %llu ticks $end\n",
                 static_cast<unsigned long long>(t0_));
    std::fprintf(f_, "$version vardo sim $end\n$timescale %u ns $end\n", unit_ns_);
    std::fprintf(f_, "$scope module vardo $end\n");
    for (const auto& s : signals_)
        std::fprintf(f_, "$var wire 1 %s %s $end\n", s.id.c_str(), s.name.c_str());
    std::fprintf(f_, "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n");
    std::weak_ptr<VcdTrace*> self = self_;
    for (size_t i = 0; i < signals_.size(); ++i) {
        signals_[i].level = b_.pins().level(signals_[i].pin);
        std::fprintf(f_, "%d%s\n", signals_[i].level ? 1 : 0, signals_[i].id.c_str());
        b_.pins().listen(signals_[i].pin, [self, i](PinId, bool level) {
            if (auto p = self.lock()) (*p)->on_change(i, level);
        });
    }
    std::fprintf(f_, "$end\n");
    last_time_ = 0;
}

void VcdTrace::on_change(size_t index, bool level) {
    if (!f_) return;
    Signal& s = signals_[index];
    if (s.level == level) return;
    s.level = level;
    uint64_t t = file_time();
    if (t != last_time_) {
        std::fprintf(f_, "#%llu\n", static_cast<unsigned long long>(t));
        last_time_ = t;
    }
    std::fprintf(f_, "%d%s\n", level ? 1 : 0, s.id.c_str());
    ++changes_;
}

void VcdTrace::stop() {
    if (!f_) return;
    uint64_t t = file_time();
    if (t != last_time_) std::fprintf(f_, "#%llu\n", static_cast<unsigned long long>(t));
    std::fclose(f_);
    f_ = nullptr;
}

}  // namespace vardo::sim

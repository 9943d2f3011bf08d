#include "emu/profile.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <memory>

#include "sim/firmware/cycle_charge.h"

namespace vardo::emu {

namespace {

constexpr uint32_t kNoReturn = 0xFFFFFFFFu;  // an exception's entry, or a handler's frame
constexpr int kMarker = -1;

}  // namespace

std::vector<std::string> firmware_functions(const ElfImage& image) {
    std::vector<std::string> out;
    for (const auto& s : image.symbols()) {
        if (!s.function || !s.size) continue;
        std::string n = sim::firmware_function_name(s.name);
        if (!n.empty()) out.push_back(n);
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

uint64_t firmware_code_hash(const ElfImage& image) {
    uint64_t h = 0xCBF29CE484222325ull;  // FNV-1a
    auto mix = [&h](uint8_t b) {
        h ^= b;
        h *= 0x100000001B3ull;
    };
    for (const auto& s : image.symbols()) {
        if (!s.function || !s.size) continue;
        std::string n = sim::firmware_function_name(s.name);
        if (n.empty()) continue;
        for (char c : n) mix(static_cast<uint8_t>(c));
        mix(0);
        for (const auto& seg : image.segments()) {
            if (s.address < seg.load_address ||
                s.address + s.size > seg.load_address + seg.bytes.size())
                continue;
            for (uint32_t i = 0; i < s.size; ++i) mix(seg.bytes[s.address - seg.load_address + i]);
        }
    }
    return h;
}

Profile::Profile(CortexM3& core, CycleProfile& into) : core_(core), p_(into) {
    if (p_.functions.empty()) {
        p_.functions = firmware_functions(core.image());
        p_.handlers.assign(p_.functions.size(), false);
    }
    const auto& functions_ = p_.functions;
    for (const auto& s : core.image().symbols()) {
        if (!s.function || !s.size) continue;
        std::string n = sim::firmware_function_name(s.name);
        auto it = std::lower_bound(functions_.begin(), functions_.end(), n);
        if (n.empty() || it == functions_.end() || *it != n) continue;
        int index = static_cast<int>(it - functions_.begin());
        entries_.emplace(s.address, index);
        if (n == "main") main_ = index;
    }
    last_ = core.counters().cycles;
    core.observe(this);
    // The listener outlives the profile: it looks whether the profile is still there.
    auto self = std::make_shared<Profile*>(this);
    alive_ = self;
    core.on_exception([self](const ExceptionEvent& e) {
        if (*self) (*self)->on_exception(e);
    });
}

Profile::~Profile() {
    core_.observe(nullptr);
    if (auto a = alive_.lock()) *a = nullptr;
}

void Profile::flush() {
    uint64_t c = core_.counters().cycles;
    uint64_t d = c - last_;
    last_ = c;
    if (frames_.empty())
        p_.unattributed += d;
    else
        frames_[frames_.back().owner].acc += d;
}

void Profile::event(Frame& f, uint64_t ev) {
    auto& s = p_.segments[{f.context, f.function, f.prev, ev}];
    s.first += f.acc;
    ++s.second;
    p_.attributed += f.acc;
    f.acc = 0;
    f.prev = ev;
}

void Profile::on_block(uint32_t address) {
    flush();
    if (address < kFlashSize) address += kFlashBase;  // the boot alias
    const auto entry = entries_.find(address);
    if (entering_handler_) {
        entering_handler_ = false;
        frames_.back().acc = 0;  // the entry's own cycles: the board charges them on the PC
        if (entry != entries_.end()) {
            p_.handlers[entry->second] = true;
            frames_.push_back({entry->second, kNoReturn, static_cast<int>(frames_.size()),
                               sim::cycle_event(sim::kEvEntry, 0), 0,
                               sim::call_context(0, sim::kHandlerCaller, entry->second)});
        }
        return;
    }
    while (!frames_.empty() && frames_.back().ret == address) {
        Frame f = frames_.back();
        frames_.pop_back();
        if (f.owner != static_cast<int>(frames_.size())) continue;
        const uint64_t last = f.prev;
        event(f, sim::cycle_event(sim::kEvReturn, 0));
        if (!frames_.empty() && frames_[frames_.back().owner].function != kMarker) {
            Frame& caller = frames_[frames_.back().owner];
            caller.prev = sim::after_return(caller.prev, last);
        }
    }
    if (entry == entries_.end()) return;
    const int fn = entry->second;
    if (fn == main_) {
        // Power-on or a reset: the start-up code's cycles (no firmware function of the PC
        // build's) are charged when main is called.
        frames_.clear();
        auto& boot = p_.segments[{0, sim::kStartUp, 0, sim::cycle_event(sim::kEvCall, fn)}];
        boot.first += p_.unattributed - start_up_mark_;
        ++boot.second;
        start_up_mark_ = p_.unattributed;
    }
    const int owner = frames_.empty() ? -1 : frames_.back().owner;
    Frame nf{fn,
             core_.reg(Reg::LR) & ~1u,
             static_cast<int>(frames_.size()),
             sim::cycle_event(sim::kEvEntry, 0),
             0,
             sim::call_context(0, 0, fn)};
    if (owner >= 0 && frames_[owner].function == fn) {
        nf.owner = owner;  // a part of the same function, or itself again
    } else if (owner >= 0 && frames_[owner].function != kMarker) {
        Frame& caller = frames_[owner];
        nf.context = sim::call_context(caller.context, caller.prev, fn);
        event(caller, sim::cycle_event(sim::kEvCall, static_cast<uint32_t>(fn)));
    }
    frames_.push_back(nf);
}

void Profile::on_access(uint32_t address, bool write) {
    flush();
    if (frames_.empty()) return;
    Frame& o = frames_[frames_.back().owner];
    if (o.function == kMarker) return;
    event(o, sim::cycle_event(write ? sim::kEvWrite : sim::kEvRead, address));
}

// The handler's frames end; the return's own cycles (`discount`) are the board's on the PC.
void Profile::leave_exception(bool pop_marker, uint64_t discount) {
    size_t m = frames_.size();
    while (m > 0 && frames_[m - 1].function != kMarker) --m;
    if (m == 0) return;  // the profile began inside the handler
    --m;
    if (frames_.size() > m + 1) {
        Frame& o = frames_[frames_.back().owner];
        o.acc -= std::min(o.acc, discount);
    }
    while (frames_.size() > m + 1) {
        Frame f = frames_.back();
        frames_.pop_back();
        if (f.owner == static_cast<int>(frames_.size()))
            event(f, sim::cycle_event(sim::kEvReturn, 0));
    }
    if (pop_marker) {
        frames_.pop_back();
    } else {
        frames_.back().acc = 0;
    }
}

void Profile::on_exception(const ExceptionEvent& e) {
    flush();
    switch (e.kind) {
        case ExceptionEvent::Entry:
            frames_.push_back({kMarker, kNoReturn, static_cast<int>(frames_.size()),
                               sim::cycle_event(sim::kEvEntry, 0), 0, 0});
            entering_handler_ = true;
            break;
        case ExceptionEvent::TailChain:
            leave_exception(false, 0);
            entering_handler_ = true;
            break;
        case ExceptionEvent::Return:
            leave_exception(true, kReturnCycles + core_.flash_wait_states());
            break;
    }
}

std::string CycleProfile::table(const ElfImage& image, const std::string& command) const {
    std::string out;
    char buf[160];
    out += "// Cycles the MCU image spends between the firmware's events, by function: the PC\n";
    out += "// build charges them (sim/firmware/cycle_charge.h). Generated, do not edit; made by\n";
    out += "// " + command + "\n";
    std::snprintf(buf, sizeof buf, "constexpr uint64_t kImageHash = 0x%016" PRIX64 "ull;\n",
                  firmware_code_hash(image));
    out += buf;
    out += "constexpr const char* kFunctions[] = {\n";
    for (const auto& f : functions) out += "    \"" + f + "\",\n";
    out += "};\nconstexpr bool kHandlers[] = {\n";
    for (bool h : handlers) out += h ? "    true,\n" : "    false,\n";
    out +=
        "};\n// calling context, function, previous event, event, cycles, occurrences; an event "
        "is\n";
    out += "// (kind << 32) |";
    out += " operand: 1 read, 2 write (register address), 3 call (function), 4 return.\n";
    out += "constexpr CycleTableEntry kEntries[] = {\n";
    for (const auto& [k, v] : segments) {
        auto [ctx, fn, prev, ev] = k;
        std::snprintf(buf, sizeof buf,
                      "    {0x%" PRIX64 "ull, %d, 0x%" PRIX64 "ull, 0x%" PRIX64 "ull, %" PRIu64
                      ", %" PRIu32 "},\n",
                      ctx, fn, prev, ev, v.first, v.second);
        out += buf;
    }
    out += "};\n";
    return out;
}

}  // namespace vardo::emu

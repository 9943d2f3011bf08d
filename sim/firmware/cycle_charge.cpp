#include "sim/firmware/cycle_charge.h"

#include <cxxabi.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

namespace vardo::sim {

namespace {
#include "sim/firmware/cycle_table.inc"
}  // namespace

const char* const kCycleTableCommand =
    "make firmware && cmake --preset host-fast && cmake --build --preset host-fast -j 3 "
    "--target calibrate && build/host-fast/bench/calibrate build/arm/Vardo.elf > "
    "sim/firmware/cycle_table.inc";

const CycleTable& cycle_table() {
    static const CycleTable t{kImageHash, kFunctions,
                              kHandlers,  sizeof kFunctions / sizeof kFunctions[0],
                              kEntries,   sizeof kEntries / sizeof kEntries[0]};
    return t;
}

std::string firmware_function_name(const std::string& symbol) {
    std::string s = symbol;
    if (s.rfind("vardo_fw_", 0) == 0) s = s.substr(9);  // renamed for the PC (main, fputc)
    if (auto dot = s.find('.'); dot != std::string::npos) s.resize(dot);  // a clone
    if (s.rfind("_Z", 0) == 0) {
        // Only the firmware's own C++ functions: not the C++ library's.
        for (const char* lib : {"_ZNSt", "_ZSt", "_ZNKSt", "_ZN9__gnu_cxx", "_ZN10__cxxabiv1"})
            if (s.rfind(lib, 0) == 0) return "";
        int status = 0;
        std::unique_ptr<char, void (*)(void*)> d(
            abi::__cxa_demangle(s.c_str(), nullptr, nullptr, &status), std::free);
        if (status != 0 || !d) return "";
        s = d.get();
        size_t from = 0;
        const std::string anon = "(anonymous namespace)::";
        while (s.compare(from, anon.size(), anon) == 0) from += anon.size();
        if (auto paren = s.find('(', from); paren != std::string::npos) s.resize(paren);
        return s;
    }
    // The firmware's functions with C linkage.
    return s == "main" || s == "fputc" ? s : "";
}

namespace {

constexpr int kTransparent = -1;

// This program's function symbols (the firmware's, renamed or not, among them), to name
// what the instrumentation reports by address.
class OwnSymbols {
  public:
    OwnSymbols() {
        dl_iterate_phdr(
            [](dl_phdr_info* info, size_t, void* self) {
                static_cast<OwnSymbols*>(self)->bias_ = info->dlpi_addr;
                return 1;  // the program itself comes first
            },
            this);
        int fd = open("/proc/self/exe", O_RDONLY);
        if (fd < 0) return;
        Elf64_Ehdr eh;
        if (pread(fd, &eh, sizeof eh, 0) == sizeof eh && eh.e_shentsize == sizeof(Elf64_Shdr)) {
            std::vector<Elf64_Shdr> sh(eh.e_shnum);
            if (pread(fd, sh.data(), sh.size() * sizeof(Elf64_Shdr),
                      static_cast<off_t>(eh.e_shoff)) ==
                static_cast<ssize_t>(sh.size() * sizeof(Elf64_Shdr))) {
                for (const auto& s : sh) {
                    if (s.sh_type != SHT_SYMTAB || s.sh_link >= sh.size()) continue;
                    std::vector<Elf64_Sym> syms(s.sh_size / sizeof(Elf64_Sym));
                    const auto& st = sh[s.sh_link];
                    strings_.resize(st.sh_size);
                    pread(fd, syms.data(), syms.size() * sizeof(Elf64_Sym),
                          static_cast<off_t>(s.sh_offset));
                    pread(fd, strings_.data(), strings_.size(), static_cast<off_t>(st.sh_offset));
                    for (const auto& y : syms)
                        if (ELF64_ST_TYPE(y.st_info) == STT_FUNC && y.st_value &&
                            y.st_name < strings_.size())
                            by_address_.push_back({y.st_value + bias_, y.st_name});
                }
            }
        }
        close(fd);
        std::sort(by_address_.begin(), by_address_.end());
    }
    // Every name the function at `address` has.
    std::vector<std::string> names_at(uintptr_t address) const {
        std::vector<std::string> out;
        auto it = std::lower_bound(by_address_.begin(), by_address_.end(),
                                   std::pair<uintptr_t, size_t>{address, 0});
        for (; it != by_address_.end() && it->first == address; ++it)
            out.emplace_back(strings_.data() + it->second);
        return out;
    }

  private:
    uintptr_t bias_ = 0;
    std::vector<char> strings_;
    std::vector<std::pair<uintptr_t, size_t>> by_address_;
};

struct Key3 {
    uint64_t function;  // or a calling context
    uint64_t prev, event;
    bool operator==(const Key3&) const = default;
};
struct Key3Hash {
    static uint64_t mix(uint64_t x) {  // splitmix64's finaliser: every bit reaches the low ones
        x ^= x >> 30;
        x *= 0xBF58476D1CE4E5B9ull;
        x ^= x >> 27;
        x *= 0x94D049BB133111EBull;
        return x ^ (x >> 31);
    }
    size_t operator()(const Key3& k) const {
        return static_cast<size_t>(mix(k.function ^ mix(k.prev ^ mix(k.event))));
    }
};

// The exact segments, looked up at every event: open addressing, no node to chase.
class SegmentMap {
  public:
    void build(const std::vector<std::pair<Key3, double>>& items) {
        size_t cap = 16;
        while (cap < 2 * items.size()) cap *= 2;
        slots_.assign(cap, Slot{});
        mask_ = cap - 1;
        for (const auto& [k, v] : items) {
            size_t i = Key3Hash{}(k)&mask_;
            while (slots_[i].used && !(slots_[i].key == k)) i = (i + 1) & mask_;
            slots_[i] = {k, v, true};
        }
    }
    const double* find(const Key3& k) const {
        if (slots_.empty()) return nullptr;
        for (size_t i = Key3Hash{}(k)&mask_;; i = (i + 1) & mask_) {
            const Slot& s = slots_[i];
            if (!s.used) return nullptr;
            if (s.key == k) return &s.value;
        }
    }

  private:
    struct Slot {
        Key3 key{};
        double value = 0;
        bool used = false;
    };
    std::vector<Slot> slots_;
    size_t mask_ = 0;
};

class Charger {
  public:
    Charger() {
        const CycleTable& t = cycle_table();
        for (size_t i = 0; i < t.function_count; ++i) index_[t.functions[i]] = static_cast<int>(i);
        std::unordered_map<Key3, std::pair<double, double>, Key3Hash> by_function, coarse;
        std::vector<std::pair<Key3, double>> exact;
        for (size_t i = 0; i < t.entry_count; ++i) {
            const auto& e = t.entries[i];
            if (!e.count) continue;
            exact.push_back({{e.context, e.prev, e.event},
                             static_cast<double>(e.cycles) / static_cast<double>(e.count)});
            for (auto* m :
                 {&by_function[{e.function, e.prev, e.event}], &coarse[{e.function, 0, e.event}]}) {
                m->first += static_cast<double>(e.cycles);
                m->second += e.count;
            }
        }
        exact_.build(exact);
        for (const auto& [k, c] : by_function) function_[k] = c.first / c.second;
        for (const auto& [k, c] : coarse) coarse_[k] = c.first / c.second;
    }

    void bind() {
        frames_.clear();
        owed_ = 0;
    }

    void enter(void* fn) {
        auto [id, handler] = resolve(fn);
        if (id == main_) {
            // Power-on or a system reset: the start-up code's time, then main from the start.
            frames_.clear();
            Frame start_up{nullptr, kStartUp, 0, 0, 0};
            event(start_up, cycle_event(kEvCall, static_cast<uint32_t>(id)));
        }
        int owner = frames_.empty() ? -1 : frames_.back().owner;
        Frame f{fn, id, static_cast<int>(frames_.size()), cycle_event(kEvEntry, 0), 0};
        if (id == kTransparent || (owner >= 0 && frames_[owner].function == id && !handler)) {
            f.owner = owner;  // its events are its caller's
        } else if (handler) {
            f.context = call_context(0, kHandlerCaller, id);
        } else if (owner >= 0) {
            Frame& caller = frames_[owner];
            f.context = call_context(caller.context, caller.prev, id);
            event(caller, cycle_event(kEvCall, static_cast<uint32_t>(id)));
        } else {
            f.context = call_context(0, 0, id);
        }
        frames_.push_back(f);
    }

    void exit(void* fn) {
        for (size_t i = frames_.size(); i-- > 0;) {
            if (frames_[i].fn != fn) continue;
            Frame f = frames_[i];
            frames_.resize(i);
            if (f.owner != static_cast<int>(i)) return;
            const uint64_t last = f.prev;
            event(f, cycle_event(kEvReturn, 0));
            if (!frames_.empty() && frames_.back().owner >= 0 && !handler_frame(f)) {
                Frame& caller = frames_[frames_.back().owner];
                caller.prev = after_return(caller.prev, last);
            }
            return;
        }
    }

    // Before a register access (write 0/1) or a core operation (2): the segment that ends
    // here, and what calls and returns left owing, pass on the board's clock.
    void access(Board& b, uint32_t addr, unsigned write) {
        if (write < 2) {
            Frame* f = frames_.empty() || frames_.back().owner < 0 ? nullptr
                                                                   : &frames_[frames_.back().owner];
            uint64_t ev = cycle_event(write ? kEvWrite : kEvRead, addr);
            if (f) {
                event(*f, ev);
            } else {
                owed_ += static_cast<double>(Board::kAccessCost);
                figures_.fallback += static_cast<double>(Board::kAccessCost);
                ++figures_.events;
                ++figures_.unknown;
            }
        }
        pay(b);
    }

    ChargeFigures figures_;

  private:
    struct Frame {
        void* fn;
        int function;  // in the table, or kTransparent
        int owner;     // the frame whose segments its events end (itself, or a caller's)
        uint64_t prev;
        uint64_t context;
    };

    static bool handler_frame(const Frame& f) {
        return f.function >= 0 && cycle_table().handlers[f.function];
    }

    void event(Frame& f, uint64_t ev) {
        ++figures_.events;
        double c;
        if (const double* x = exact_.find({f.context, f.prev, ev})) {
            c = *x;
            figures_.exact += c;
        } else if (auto ft = function_.find({static_cast<uint64_t>(f.function), f.prev, ev});
                   ft != function_.end()) {
            c = ft->second;
            figures_.function += c;
        } else if (auto jt = coarse_.find({static_cast<uint64_t>(f.function), 0, ev});
                   jt != coarse_.end()) {
            c = jt->second;
            figures_.coarse += c;
        } else {
            ++figures_.unknown;
            bool access = (ev >> 32) == kEvRead || (ev >> 32) == kEvWrite;
            c = access ? static_cast<double>(Board::kAccessCost) : 0.0;
            figures_.fallback += c;
        }
        owed_ += c;
        f.prev = ev;
    }

    // Moves the board's clock on by what is owed; an interrupt due on the way is taken there
    // and its handler's time comes on top, as on the core.
    void pay(Board& b) {
        double whole = std::floor(owed_);
        owed_ -= whole;
        auto n = static_cast<Ticks>(whole);
        while (n > 0) {
            Ticks next = b.events().next_time();
            Ticks step = next <= b.now() ? 0 : std::min(n, next - b.now());
            b.consume(step);
            n -= step;
            b.dispatch();
        }
    }

    std::pair<int, bool> resolve(void* fn) {
        Recent& r0 = recent_[(reinterpret_cast<uintptr_t>(fn) >> 4) & (kRecent - 1)];
        if (r0.fn == fn) return r0.id;
        if (auto it = cache_.find(fn); it != cache_.end()) {
            r0 = {fn, it->second};
            return it->second;
        }
        static const OwnSymbols symbols;
        std::pair<int, bool> r{kTransparent, false};
        for (const auto& raw : symbols.names_at(reinterpret_cast<uintptr_t>(fn))) {
            std::string name = firmware_function_name(raw);
            if (auto it = index_.find(name); !name.empty() && it != index_.end()) {
                r = {it->second, cycle_table().handlers[it->second]};
                if (name == "main") main_ = it->second;
                break;
            }
        }
        cache_[fn] = r;
        return r;
    }

    std::vector<Frame> frames_;
    double owed_ = 0;
    int main_ = -2;
    std::unordered_map<std::string, int> index_;
    std::unordered_map<void*, std::pair<int, bool>> cache_;
    // The functions met last, by address: most calls go to one of them.
    static constexpr size_t kRecent = 256;
    struct Recent {
        void* fn = nullptr;
        std::pair<int, bool> id;
    };
    std::array<Recent, kRecent> recent_{};
    SegmentMap exact_;
    std::unordered_map<Key3, double, Key3Hash> function_, coarse_;
};

Charger& charger() {
    static Charger c;
    return c;
}

}  // namespace

void charge_firmware_time(Board& b) {
    charger().bind();
    b.charge_time_with(
        [](void* board, uint32_t addr, unsigned write) {
            charger().access(*static_cast<Board*>(board), addr, write);
        },
        &b);
}

ChargeFigures charge_figures() {
    return charger().figures_;
}

void reset_charge_figures() {
    charger().figures_ = {};
}

}  // namespace vardo::sim

// The instrumentation's entry points, called at every entry and exit of a firmware function.
extern "C" {
__attribute__((no_instrument_function)) void __cyg_profile_func_enter(void* fn, void*) {
    vardo::sim::charger().enter(fn);
}
__attribute__((no_instrument_function)) void __cyg_profile_func_exit(void* fn, void*) {
    vardo::sim::charger().exit(fn);
}
}

#include "sim/firmware/cycle_charge.h"

#include <cxxabi.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <unordered_map>
#include <vector>

#include "firmware/chip/stm32f103.h"
#include "sim/firmware/charger.h"
#include "sim/mcu/peripherals.h"

// What the firmware's microsecond delay multiplies the microseconds by (weak: only programs
// with the firmware have it).
extern uint8_t vardo_fw_fac_us asm("_ZL6fac_us") __attribute__((weak));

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
        // The file mapped, not read: only the names asked for are ever touched.
        int fd = open("/proc/self/exe", O_RDONLY);
        if (fd < 0) return;
        struct stat st;
        if (fstat(fd, &st) == 0 && st.st_size > static_cast<off_t>(sizeof(Elf64_Ehdr))) {
            void* m = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
            if (m != MAP_FAILED) {
                file_ = static_cast<const char*>(m);
                size_ = static_cast<size_t>(st.st_size);
            }
        }
        close(fd);
        if (!file_) return;
        const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(file_);
        if (eh->e_shentsize != sizeof(Elf64_Shdr) ||
            eh->e_shoff + uint64_t{eh->e_shnum} * sizeof(Elf64_Shdr) > size_)
            return;
        const auto* sh = reinterpret_cast<const Elf64_Shdr*>(file_ + eh->e_shoff);
        for (unsigned i = 0; i < eh->e_shnum; ++i) {
            const Elf64_Shdr& s = sh[i];
            if (s.sh_type != SHT_SYMTAB || s.sh_link >= eh->e_shnum) continue;
            const Elf64_Shdr& str = sh[s.sh_link];
            if (s.sh_offset + s.sh_size > size_ || str.sh_offset + str.sh_size > size_) continue;
            strings_ = file_ + str.sh_offset;
            strings_size_ = str.sh_size;
            const auto* syms = reinterpret_cast<const Elf64_Sym*>(file_ + s.sh_offset);
            for (size_t k = 0; k < s.sh_size / sizeof(Elf64_Sym); ++k) {
                const Elf64_Sym& y = syms[k];
                if (ELF64_ST_TYPE(y.st_info) == STT_FUNC && y.st_value && y.st_name < strings_size_)
                    by_address_.push_back({y.st_value + bias_, y.st_name});
            }
        }
        std::sort(by_address_.begin(), by_address_.end());
    }
    ~OwnSymbols() {
        if (file_) munmap(const_cast<char*>(file_), size_);
    }
    OwnSymbols(const OwnSymbols&) = delete;
    OwnSymbols& operator=(const OwnSymbols&) = delete;
    // Every name the function at `address` has.
    std::vector<std::string> names_at(uintptr_t address) const {
        std::vector<std::string> out;
        auto it = std::lower_bound(by_address_.begin(), by_address_.end(),
                                   std::pair<uintptr_t, size_t>{address, 0});
        for (; it != by_address_.end() && it->first == address; ++it)
            out.emplace_back(strings_ + it->second,
                             strnlen(strings_ + it->second, strings_size_ - it->second));
        return out;
    }

  private:
    uintptr_t bias_ = 0;
    const char* file_ = nullptr;
    size_t size_ = 0;
    const char* strings_ = nullptr;
    size_t strings_size_ = 0;
    std::vector<std::pair<uintptr_t, size_t>> by_address_;
};

}  // namespace

namespace charging {

Charger::Charger() {
    const CycleTable& t = cycle_table();
    for (size_t i = 0; i < t.function_count; ++i) index_[t.functions[i]] = static_cast<int>(i);
    // The entries of each function, in the table's order, for the averages learn() asks
    // for when a segment's calling context is not in the table (a few a run).
    by_function_start_.assign(t.function_count + 2, 0);
    for (size_t i = 0; i < t.entry_count; ++i) {
        const auto& e = t.entries[i];
        if (!e.count) continue;
        if (function_slot(e.function) <= t.function_count)
            ++by_function_start_[function_slot(e.function) + 1];
    }
    for (size_t f = 1; f < by_function_start_.size(); ++f)
        by_function_start_[f] += by_function_start_[f - 1];
    by_function_.resize(by_function_start_.back());
    std::vector<uint32_t> next(by_function_start_.begin(), by_function_start_.end() - 1);
    for (size_t i = 0; i < t.entry_count; ++i)
        if (t.entries[i].count && function_slot(t.entries[i].function) <= t.function_count)
            by_function_[next[function_slot(t.entries[i].function)]++] = static_cast<uint32_t>(i);
    exact_.build(t.entries, t.entry_count);
    handler_start_.assign(t.function_count, nullptr);
    top_start_.assign(t.function_count, nullptr);
    if (auto d = index_.find("delay_us"), w = index_.find("systick_wait");
        d != index_.end() && w != index_.end() && !t.handlers[d->second] &&
        !t.handlers[w->second]) {
        delay_id_ = d->second;
        systick_wait_id_ = w->second;
    }
}

std::pair<int, bool> Charger::resolve_by_symbol(void* fn) {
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

Charger& charger() {
    // Never destroyed: what it learnt (tens of thousands of states) would only be freed at
    // the program's end, which a campaign's short runs would pay for.
    static Charger& c = *new Charger;
    return c;
}

}  // namespace charging

using charging::Charger;
using charging::charger;

void charge_firmware_time(Board& b) {
    Charger& c = charger();
    c.bind();
    b.charge_time_with(&Charger::on_access, &c);
}

void set_whole_waits(bool on) {
    charger().set_whole_waits(on);
}

uint64_t whole_waits_done() {
    return charger().whole_waits_done();
}

uint64_t whole_wait_accesses() {
    return charger().whole_wait_accesses();
}

uint64_t bus_primitives_done_whole() {
    return charger().bus_programs_done();
}

ChargeFigures charge_figures() {
    return charger().figures();
}

void reset_charge_figures() {
    charger().reset_figures();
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

// The firmware's calls of delay_us come here (the PC build links them so): done whole where
// that gives what running it gives, else run.
void __wrap__Z8delay_usj(uint32_t nus) {
    vardo::sim::Board& b = vardo::sim::Board::current();
    if (b.time_charged_by(&vardo::sim::Charger::on_access, &vardo::sim::charger()) &&
        vardo::sim::charger().wait_whole(b, nus * uint32_t{vardo_fw_fac_us}))
        return;
    delay_us(nus);
}
}

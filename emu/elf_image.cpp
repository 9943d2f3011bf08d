#include "emu/elf_image.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <utility>

namespace vardo::emu {

namespace {

// ELF32 layouts (System V ABI, ARM supplement).
constexpr uint32_t kPtLoad = 1;
constexpr uint32_t kShtSymtab = 2;
constexpr uint16_t kEmArm = 40;
constexpr uint8_t kSttObject = 1, kSttFunc = 2;

struct Reader {
    const std::vector<uint8_t>& d;
    const std::string& path;
    void need(uint64_t off, uint64_t len) const {
        if (off + len > d.size())
            throw std::runtime_error(path + ": truncated ELF file (needs byte " +
                                     std::to_string(off + len) + " of " + std::to_string(d.size()) +
                                     ")");
    }
    uint32_t u32(uint64_t off) const {
        need(off, 4);
        return uint32_t{d[off]} | uint32_t{d[off + 1]} << 8 | uint32_t{d[off + 2]} << 16 |
               uint32_t{d[off + 3]} << 24;
    }
    uint16_t u16(uint64_t off) const {
        need(off, 2);
        return static_cast<uint16_t>(d[off] | d[off + 1] << 8);
    }
};

}  // namespace

ElfImage ElfImage::load(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) throw std::runtime_error(path + ": cannot open the image");
    std::vector<uint8_t> d((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    Reader r{d, path};
    if (d.size() < 4 || std::memcmp(d.data(),
                                    "\x7f"
                                    "ELF",
                                    4) != 0)
        throw std::runtime_error(path + ": not an ELF file");
    r.need(0, 52);
    if (d[4] != 1 || d[5] != 1)
        throw std::runtime_error(path + ": not a 32-bit little-endian ELF file");
    if (r.u16(18) != kEmArm) throw std::runtime_error(path + ": not an ARM image");

    ElfImage img;
    img.path_ = path;
    uint32_t phoff = r.u32(28), shoff = r.u32(32);
    uint16_t phentsize = r.u16(42), phnum = r.u16(44), shentsize = r.u16(46), shnum = r.u16(48);

    for (unsigned i = 0; i < phnum; ++i) {
        uint64_t ph = uint64_t{phoff} + uint64_t{i} * phentsize;
        if (r.u32(ph) != kPtLoad) continue;
        uint32_t offset = r.u32(ph + 4), paddr = r.u32(ph + 12), filesz = r.u32(ph + 16);
        if (filesz == 0) continue;
        r.need(offset, filesz);
        img.segments_.push_back(
            {paddr, std::vector<uint8_t>(d.begin() + offset, d.begin() + offset + filesz)});
    }
    if (img.segments_.empty()) throw std::runtime_error(path + ": no loadable segment");

    for (unsigned i = 0; i < shnum; ++i) {
        uint64_t sh = uint64_t{shoff} + uint64_t{i} * shentsize;
        if (r.u32(sh + 4) != kShtSymtab) continue;
        uint32_t off = r.u32(sh + 16), size = r.u32(sh + 20), link = r.u32(sh + 24),
                 entsize = r.u32(sh + 36);
        uint64_t strsh = uint64_t{shoff} + uint64_t{link} * shentsize;
        uint32_t stroff = r.u32(strsh + 16), strsize = r.u32(strsh + 20);
        r.need(stroff, strsize);
        if (entsize == 0) continue;
        for (uint32_t s = 0; s + entsize <= size; s += entsize) {
            uint64_t e = uint64_t{off} + s;
            uint32_t name = r.u32(e), value = r.u32(e + 4), sz = r.u32(e + 8);
            uint8_t type = d[e + 12] & 0xF;
            uint16_t shndx = r.u16(e + 14);
            if (name == 0 || name >= strsize || shndx == 0) continue;
            const char* n = reinterpret_cast<const char*>(d.data() + stroff + name);
            size_t len = strnlen(n, strsize - name);
            std::string sname(n, len);
            if (sname.empty() || sname[0] == '$') continue;  // mapping symbols ($t, $d)
            bool fn = type == kSttFunc;
            if (type != kSttFunc && type != kSttObject && type != 0) continue;
            img.symbols_.push_back({sname, fn ? (value & ~1u) : value, sz, fn});
        }
    }
    std::stable_sort(img.symbols_.begin(), img.symbols_.end(),
                     [](const Symbol& a, const Symbol& b) { return a.address < b.address; });
    return img;
}

ElfImage ElfImage::from_parts(std::string name, std::vector<Segment> segments,
                              std::vector<Symbol> symbols) {
    ElfImage img;
    img.path_ = std::move(name);
    img.segments_ = std::move(segments);
    img.symbols_ = std::move(symbols);
    std::stable_sort(img.symbols_.begin(), img.symbols_.end(),
                     [](const Symbol& a, const Symbol& b) { return a.address < b.address; });
    return img;
}

std::optional<uint32_t> ElfImage::address_of(const std::string& name) const {
    for (const auto& s : symbols_)
        if (s.name == name) return s.address;
    return std::nullopt;
}

uint32_t ElfImage::require(const std::string& name) const {
    auto a = address_of(name);
    if (!a) throw std::runtime_error(path_ + ": the image has no symbol " + name);
    return *a;
}

std::string ElfImage::demangle(const std::string& name) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> out(
        abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), std::free);
    return status == 0 && out ? std::string(out.get()) : name;
}

const Symbol* ElfImage::nearest(uint32_t address) const {
    // Prefer a sized symbol that covers the address; else the closest one below it.
    const Symbol* best = nullptr;
    auto it = std::upper_bound(symbols_.begin(), symbols_.end(), address,
                               [](uint32_t a, const Symbol& s) { return a < s.address; });
    for (auto i = it; i != symbols_.begin();) {
        --i;
        if (address < i->address + std::max<uint32_t>(i->size, 1)) return &*i;
        if (!best) best = &*i;
        if (address - i->address > 0x10000) break;
    }
    return best;
}

std::string ElfImage::describe(uint32_t address) const {
    const Symbol* s = nearest(address);
    if (!s) return "?";
    std::string out = demangle(s->name);
    if (address != s->address) {
        char off[16];
        std::snprintf(off, sizeof off, "+0x%X", address - s->address);
        out += off;
    }
    return out;
}

std::string ElfImage::function_at(uint32_t address) const {
    for (const auto& s : symbols_)
        if (s.function && address >= s.address && address < s.address + s.size)
            return demangle(s.name);
    return "";
}

}  // namespace vardo::emu

/*
 * Turns an ELF file into the segments to load, a symbol table and a build id, then answers lookups
 * between names and addresses. Loading checks the file header, reads the program headers, and then
 * the section headers for symbols and notes. All file access goes through Reader, which bounds
 * each part before allocating for it. Both ways of making an image end by sorting the symbols by
 * address, and nearest depends on that order. Problems in the file surface as std::runtime_error
 * with the path in front.
 */
#include "emu/elf_image.h"

#include <cxxabi.h>
#include <sys/stat.h>

#include <cerrno>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <utility>

namespace vardo::emu {

namespace {

// ELF32 layouts (System V ABI, ARM supplement).
constexpr uint32_t kPtLoad = 1;
constexpr uint32_t kShtSymtab = 2, kShtNote = 7, kNtGnuBuildId = 3;
constexpr uint16_t kEmArm = 40;
constexpr uint8_t kSttObject = 1, kSttFunc = 2;

// Only a linked executable has final addresses for its segments and symbols.
constexpr uint16_t kEtExec = 2;
// More than any MCU's memory: a table or segment this large is a damaged or foreign file.
constexpr uint64_t kMaxPart = 64u << 20;

// The file, read a part at a time: the header first, then only the tables and segments
// it names, each checked against the file's size before it is read.
class Reader {
  public:
    explicit Reader(const std::string& path) : path_(path) {
        // The file's type is checked before it is opened, since opening a pipe can block and a
        // folder may open without an error and fail only when read.
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0)
            throw std::runtime_error(path + ": cannot open the image: " + std::strerror(errno));
        if (S_ISDIR(st.st_mode))
            throw std::runtime_error(path + " is a folder, not an image (an ELF file)");
        if (!S_ISREG(st.st_mode))
            throw std::runtime_error(path +
                                     " is not a regular file (a device or a pipe), not an image");
        size_ = static_cast<uint64_t>(st.st_size);
        f_.open(path, std::ios::binary);
        if (!f_)
            throw std::runtime_error(path + ": cannot open the image: " + std::strerror(errno));
    }
    uint64_t size() const { return size_; }
    // Bytes [off, off + len) of the file; `what` names them in the error.
    std::vector<uint8_t> read(uint64_t off, uint64_t len, const char* what) {
        // Tested before the vector is made, so a damaged length cannot ask for gigabytes.
        if (len > kMaxPart)
            throw std::runtime_error(path_ + ": " + what + " claims " + std::to_string(len) +
                                     " bytes: not an image for this processor");
        // Comparing with what remains after `off` avoids a sum that could wrap. In a file of 100
        // bytes, 20 bytes at 90 exceed the remaining 10, and the error names byte 110.
        if (off > size_ || len > size_ - off)
            throw std::runtime_error(path_ + ": truncated ELF file (" + what + " needs byte " +
                                     std::to_string(off + len) + " of " + std::to_string(size_) +
                                     ")");
        std::vector<uint8_t> d(len);
        f_.seekg(static_cast<std::streamoff>(off));
        if (len && !f_.read(reinterpret_cast<char*>(d.data()), static_cast<std::streamsize>(len)))
            throw std::runtime_error(path_ + ": cannot read the image");
        return d;
    }

  private:
    std::string path_;
    std::ifstream f_;
    uint64_t size_ = 0;
};

// Built byte by byte, so the host's byte order and alignment do not matter. There is no bounds
// check: the caller must make sure that four bytes exist at `off`.
uint32_t u32(const std::vector<uint8_t>& d, uint64_t off) {
    return uint32_t{d[off]} | uint32_t{d[off + 1]} << 8 | uint32_t{d[off + 2]} << 16 |
           uint32_t{d[off + 3]} << 24;
}
uint16_t u16(const std::vector<uint8_t>& d, uint64_t off) {
    return static_cast<uint16_t>(d[off] | d[off + 1] << 8);
}

bool elf_magic(const std::vector<uint8_t>& d) {
    return d.size() >= 4 && d[0] == 0x7f && d[1] == 'E' && d[2] == 'L' && d[3] == 'F';
}

}  // namespace

ElfImage ElfImage::load(const std::string& path) {
    Reader r(path);
    // Asking for at most the file's size lets a short file reach the checks below: a tiny text
    // file is reported as not ELF, and a cut-off ELF file as truncated.
    const std::vector<uint8_t> h = r.read(0, std::min<uint64_t>(r.size(), 52), "the header");
    if (!elf_magic(h)) throw std::runtime_error(path + ": not an ELF file");
    if (h.size() < 52)
        throw std::runtime_error(path + ": truncated ELF file (shorter than its header)");
    if (h[4] != 1 || h[5] != 1)
        throw std::runtime_error(path + ": not a 32-bit little-endian ELF file");
    if (u16(h, 18) != kEmArm) throw std::runtime_error(path + ": not an ARM image");
    if (u16(h, 16) != kEtExec)
        throw std::runtime_error(path + ": not a linked program (an object file or a library)");

    ElfImage img;
    img.path_ = path;
    const uint32_t phoff = u32(h, 28), shoff = u32(h, 32);
    const uint16_t phentsize = u16(h, 42), phnum = u16(h, 44), shentsize = u16(h, 46),
                   shnum = u16(h, 48);
    // The loop reads fields within the first 32 bytes of an entry but steps by the file's own
    // entry size, so larger entries work and smaller ones must be refused.
    if (phnum > 0 && phentsize < 32)
        throw std::runtime_error(path + ": damaged ELF file (program header entries too small)");

    const std::vector<uint8_t> ph =
        r.read(phoff, uint64_t{phnum} * phentsize, "the program header table");
    uint64_t loaded = 0;
    for (unsigned i = 0; i < phnum; ++i) {
        const uint64_t e = uint64_t{i} * phentsize;
        if (u32(ph, e) != kPtLoad) continue;
        // The physical address is taken, not the virtual one: initialised data is stored in flash
        // and runs from RAM, and the image has to be placed where it is stored.
        uint32_t offset = u32(ph, e + 4), paddr = u32(ph, e + 12), filesz = u32(ph, e + 16);
        // A segment with no file bytes, such as zeroed RAM, has nothing to load.
        if (filesz == 0) continue;
        loaded += filesz;
        // Reader limits each part alone; this limits the sum, since many headers could name the
        // same large range.
        if (loaded > kMaxPart)
            throw std::runtime_error(path + ": more than " + std::to_string(kMaxPart >> 20) +
                                     " MiB to load: not an image for this processor");
        img.segments_.push_back({paddr, r.read(offset, filesz, "a segment")});
    }
    if (img.segments_.empty()) throw std::runtime_error(path + ": no loadable segment");

    if (shnum > 0 && shentsize < 40)
        throw std::runtime_error(path + ": damaged ELF file (section header entries too small)");
    // Without section headers the image still loads, but has no symbols and no build id.
    const std::vector<uint8_t> sh =
        shnum ? r.read(shoff, uint64_t{shnum} * shentsize, "the section header table")
              : std::vector<uint8_t>{};
    for (unsigned i = 0; i < shnum; ++i) {
        const uint64_t e = uint64_t{i} * shentsize;
        if (u32(sh, e + 4) != kShtSymtab) continue;
        uint32_t off = u32(sh, e + 16), size = u32(sh, e + 20), link = u32(sh, e + 24),
                 entsize = u32(sh, e + 36);
        // The link is the index of the section that holds the names, so it is checked before it is
        // used to find an entry in the table.
        if (link >= shnum)
            throw std::runtime_error(path + ": damaged ELF file (a symbol table without names)");
        const uint64_t se = uint64_t{link} * shentsize;
        uint32_t stroff = u32(sh, se + 16), strsize = u32(sh, se + 20);
        const std::vector<uint8_t> strings = r.read(stroff, strsize, "the symbol names");
        // This also keeps an entry size of 0 from making the loop below run forever.
        if (entsize < 16) continue;
        const std::vector<uint8_t> d = r.read(off, size, "the symbol table");
        for (uint32_t s = 0; s + entsize <= size; s += entsize) {
            uint32_t name = u32(d, s), value = u32(d, s + 4), sz = u32(d, s + 8);
            uint8_t type = d[s + 12] & 0xF;
            uint16_t shndx = u16(d, s + 14);
            // Unnamed symbols and undefined ones (section 0) are dropped, as are names that would
            // start beyond the string table.
            if (name == 0 || name >= strsize || shndx == 0) continue;
            const char* n = reinterpret_cast<const char*>(strings.data() + name);
            // A last name without its terminating zero stops at the end of the table.
            size_t len = strnlen(n, strsize - name);
            std::string sname(n, len);
            if (sname.empty() || sname[0] == '$') continue;  // mapping symbols ($t, $d)
            bool fn = type == kSttFunc;
            // Type 0 is kept because labels from assembly or a linker script often have no type.
            if (type != kSttFunc && type != kSttObject && type != 0) continue;
            // A function at 0x08000101 is stored as 0x08000100. Data keeps its value, as an odd
            // address is valid there.
            img.symbols_.push_back({sname, fn ? (value & ~1u) : value, sz, fn});
        }
    }
    // The linker's build id, when it wrote one (a note of type 3 named "GNU"), in a note
    // section or in the section of its name (kept as plain bytes when it is not loaded).
    const uint16_t shstrndx = u16(h, 50);
    std::vector<uint8_t> names;
    // With an index out of range `names` stays empty, and notes are then found by section type
    // alone.
    if (shstrndx < shnum) {
        const uint64_t e = uint64_t{shstrndx} * shentsize;
        names = r.read(u32(sh, e + 16), u32(sh, e + 20), "the section names");
    }
    auto named = [&names](uint32_t at, const char* want) {
        // The terminating zero is compared too, so a longer name that merely begins with `want`
        // does not match.
        const size_t n = std::strlen(want) + 1;
        return at < names.size() && names.size() - at >= n && std::memcmp(&names[at], want, n) == 0;
    };
    for (unsigned i = 0; i < shnum && img.build_id_.empty(); ++i) {
        const uint64_t e = uint64_t{i} * shentsize;
        if (u32(sh, e + 4) != kShtNote && !named(u32(sh, e), ".note.gnu.build-id")) continue;
        const std::vector<uint8_t> n = r.read(u32(sh, e + 16), u32(sh, e + 20), "a note");
        for (uint64_t at = 0; at + 12 <= n.size();) {
            const uint32_t namesz = u32(n, at), descsz = u32(n, at + 4), type = u32(n, at + 8);
            // Name and description are each padded to 4 bytes. With a 4-byte name and a 20-byte
            // id, the note at 0 has its name at 12, its id at 16 and the next note at 36.
            const uint64_t name_at = at + 12, desc_at = name_at + ((uint64_t{namesz} + 3) & ~3ull);
            // Sizes that run past the section end the walk, leaving the build id empty rather than
            // failing the load.
            if (desc_at + descsz > n.size()) break;
            if (type == kNtGnuBuildId && namesz == 4 && std::memcmp(&n[name_at], "GNU", 4) == 0) {
                char hex[3];
                for (uint32_t k = 0; k < descsz; ++k) {
                    std::snprintf(hex, sizeof hex, "%02x", n[desc_at + k]);
                    img.build_id_ += hex;
                }
                break;
            }
            at = desc_at + ((uint64_t{descsz} + 3) & ~3ull);
        }
    }
    // Stable, so symbols that share an address keep the order of the file.
    std::stable_sort(img.symbols_.begin(), img.symbols_.end(),
                     [](const Symbol& a, const Symbol& b) { return a.address < b.address; });
    return img;
}

// Symbols are taken as given: unlike in load, the Thumb bit of a function is not cleared here.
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
    // The list is ordered by address, so among symbols of the same name the one at the lowest
    // address wins.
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
    // The demangler returns memory from malloc, hence std::free as the deleter. A name it cannot
    // demangle comes back unchanged.
    std::unique_ptr<char, void (*)(void*)> out(
        abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), std::free);
    return status == 0 && out ? std::string(out.get()) : name;
}

const Symbol* ElfImage::nearest(uint32_t address) const {
    // Prefer a sized symbol that covers the address; else the closest one below it.
    const Symbol* best = nullptr;
    // Finds the first symbol above the address; the walk then goes down from there.
    auto it = std::upper_bound(symbols_.begin(), symbols_.end(), address,
                               [](uint32_t a, const Symbol& s) { return a < s.address; });
    for (auto i = it; i != symbols_.begin();) {
        --i;
        // A symbol without a size covers just its own address. With a function at 0x100 of size
        // 0x40 and a bare label at 0x110, address 0x120 passes over the label and returns the
        // function.
        if (address < i->address + std::max<uint32_t>(i->size, 1)) return &*i;
        if (!best) best = &*i;
        // Ends the search for a covering symbol more than 64 KiB below the address. `best` is
        // already set by then, so the closest symbol is still returned.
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
    // Stricter than nearest: the address must lie within the function's size, so a function of
    // size 0 does not match.
    for (const auto& s : symbols_)
        if (s.function && address >= s.address && address < s.address + s.size)
            return demangle(s.name);
    return "";
}

}  // namespace vardo::emu

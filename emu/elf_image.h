// A firmware image as the flash holds it, read from its ELF file: the bytes to load (at
// their load addresses) and the symbol table, so that a fault can name where it happened.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vardo::emu {

struct Segment {
    uint32_t load_address;  // where the bytes sit in flash (the physical address)
    std::vector<uint8_t> bytes;
};

struct Symbol {
    std::string name;  // as in the file (C++ names mangled)
    uint32_t address;  // Thumb bit cleared for functions
    uint32_t size;
    bool function;
};

class ElfImage {
  public:
    // Reads a 32-bit little-endian ARM ELF file, its header first and then no more than the
    // tables and segments it names; throws std::runtime_error naming the file and what is
    // wrong with it (a folder, a device, a foreign or damaged file).
    static ElfImage load(const std::string& path);
    // An image made in memory (small programs for tests); `name` stands for the path.
    static ElfImage from_parts(std::string name, std::vector<Segment> segments,
                               std::vector<Symbol> symbols);

    const std::string& path() const { return path_; }
    const std::vector<Segment>& segments() const { return segments_; }
    const std::vector<Symbol>& symbols() const { return symbols_; }
    // The linker's build id in hexadecimal; empty when the file has none.
    const std::string& build_id() const { return build_id_; }

    // Address of a symbol by its name in the file (mangled or plain).
    std::optional<uint32_t> address_of(const std::string& name) const;
    // Like address_of, but a missing symbol is an error that names it.
    uint32_t require(const std::string& name) const;
    // The symbol an address lies in or, failing that, the nearest one below it; its
    // demangled name with "+0x.." for the offset ("?" when there is none).
    std::string describe(uint32_t address) const;
    // The function whose body holds the address (demangled), or "" when none does.
    std::string function_at(uint32_t address) const;
    // Demangled name of a symbol name ("_Z18EXTI9_5_IRQHandlerv" -> "EXTI9_5_IRQHandler()").
    static std::string demangle(const std::string& name);

  private:
    const Symbol* nearest(uint32_t address) const;
    std::string path_;
    std::vector<Segment> segments_;
    std::vector<Symbol> symbols_;  // sorted by address
    std::string build_id_;
};

}  // namespace vardo::emu

/*
 * Moves board time ahead in jumps and caches the cost of each flash block, with the account its
 * function name selects, so code run again needs no new analysis.
 */
#include "emu/cycle_clock.h"

#include <algorithm>

namespace vardo::emu {

void CycleClock::jump_to(sim::Ticks t) {
    // Owed cycles are paid first because now() does not include them yet.
    settle();
    if (t == sim::kNever || t <= board_.now()) return;
    sim::Ticks n = t - board_.now();
    jumped_ += n;
    if (account_ >= 0) accounts_[account_].ticks += n;
    board_.consume(n);
    settle();
}

size_t CycleClock::add_account(const std::vector<std::string>& functions) {
    // Blocks already analysed keep their old account until forget() is called.
    accounts_.push_back({functions, 0});
    return accounts_.size() - 1;
}

const CodeCosts::Block& CodeCosts::block(uint32_t address, uint32_t size) {
    // Flash and its alias share a slot: 0x08000102 and 0x102 both give index 0x81.
    Block* b = in_flash_or_alias(address) ? &flash_[(address & (kFlashSize - 1)) / 2] : &scratch_;
    if (b->size == size && b != &scratch_) return *b;
    ++version_;
    *b = Block{};
    b->size = size;
    const uint8_t* code = memory_.bytes(address, size);
    if (!code) {
        b->outside = true;
        return *b;
    }
    b->cost = block_cost(code, size);
    uint32_t flash_addr = address < kFlashSize ? address + kFlashBase : address;
    std::string fn = image_.function_at(flash_addr);
    auto paren = fn.find('(');
    if (paren != std::string::npos) fn.resize(paren);
    const auto& accounts = clock_.accounts();
    // The first account listing the name wins.
    for (size_t i = 0; i < accounts.size() && b->account < 0; ++i)
        for (const auto& name : accounts[i].functions)
            if (fn == name) b->account = static_cast<int>(i);
    return *b;
}

void CodeCosts::forget() {
    ++version_;
    for (auto& b : flash_) b.size = 0;
}

}  // namespace vardo::emu

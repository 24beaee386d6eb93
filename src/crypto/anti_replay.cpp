#include "crypto/anti_replay.hpp"

#include <algorithm>

namespace velk::crypto {

AntiReplay::AntiReplay(uint32_t slots) : slots_(slots, false) {}

bool AntiReplay::is_replay(uint32_t counter) {
  const uint64_t c = counter;
  const uint64_t n = slots_.size();
  if (c < base_) return true;
  uint64_t d = c - base_;
  if (d >= n) {
    if (d >= 2 * n) {
      // Far ahead: forget the whole window and continue after c.
      base_ = c + 1;
      head_ = 0;
      std::fill(slots_.begin(), slots_.end(), false);
      return false;
    }
    // Slide until c falls into the last slot.
    for (uint64_t i = 0, steps = d - n + 1; i < steps; ++i) {
      slots_[head_] = false;
      ++base_;
      head_ = static_cast<uint32_t>((head_ + 1) % n);
    }
    d = n - 1;
  }
  const uint64_t slot = (head_ + d) % n;
  const bool replay = slots_[slot];
  slots_[slot] = true;
  while (slots_[head_]) {
    slots_[head_] = false;
    ++base_;
    head_ = static_cast<uint32_t>((head_ + 1) % n);
  }
  return replay;
}

}  // namespace velk::crypto

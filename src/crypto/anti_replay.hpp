// Replay window of one data kind of one peer key.
#pragma once

#include <cstdint>
#include <vector>

namespace velk::crypto {

// A ring of N slots standing for the counters base .. base + N - 1; every counter below
// base counts as seen. With N = 0 only strictly increasing counters are accepted.
class AntiReplay {
 public:
  explicit AntiReplay(uint32_t slots);

  // True when the counter must be refused; otherwise records it as seen.
  bool is_replay(uint32_t counter);

  // The lowest counter still acceptable. Kept wider than the counters so that accepting
  // the largest counter does not wrap the window back to 0.
  uint64_t base() const noexcept { return base_; }
  uint32_t slots() const noexcept { return static_cast<uint32_t>(slots_.size()); }

 private:
  std::vector<bool> slots_;
  uint32_t head_ = 0;
  uint64_t base_ = 1;
};

}  // namespace velk::crypto

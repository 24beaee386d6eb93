#include "audio/block.hpp"

#include <chrono>

namespace velk::audio {

Block::Block() : samples(kBlockSamples, 0.0f) {
  qos.reserve(5);
  add_qos_timestamp();
}

void Block::add_qos_timestamp() {
  using namespace std::chrono;
  auto since = system_clock::now().time_since_epoch();
  // A clock before the epoch yields a negative stamp; nothing reads the stamps.
  auto secs = duration_cast<seconds>(since);
  auto nanos = duration_cast<nanoseconds>(since - secs);
  qos.push_back(static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9);
}

}  // namespace velk::audio

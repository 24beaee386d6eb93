// Random sequences of jitter buffer pushes and pops. Checks: never more than
// 100 slots, every queued packet sits in the slot of its own frame, and the
// counters stay consistent with each other and with the operations made.
#include "audio/jitter.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

using velk::audio::JitterBuffer;
using velk::audio::JitterEntry;
using velk::audio::JitterPop;

#define CHECK(c) \
  do {           \
    if (!(c)) std::abort(); \
  } while (0)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  JitterBuffer jb;
  auto payload = std::make_shared<const std::vector<std::uint8_t>>(1, 0);
  std::uint32_t pushes = 0, pops = 0;
  std::size_t i = 0;
  while (i < size) {
    std::uint8_t op = data[i++];
    if (op & 1) {
      // Push: time point relative to the base, in frames, with an optional odd offset.
      if (i + 3 > size) break;
      auto frames = static_cast<std::int8_t>(data[i]);
      std::uint32_t odd = (data[i + 1] & 0x80) ? (data[i + 1] & 0x7F) * 30u : 0u;
      JitterEntry e;
      e.payload = payload;
      e.time_point = static_cast<std::uint32_t>(jb.base()) + static_cast<std::uint32_t>(frames * 1800) + odd;
      if (op & 0x80) e.time_point += static_cast<std::uint32_t>(data[i + 2]) << 24;  // far jumps
      e.sequence_number = data[i + 2];
      e.is_end_of_spurt = (op & 2) != 0;
      if (op & 4) e.full_rtt_hint = std::chrono::milliseconds(data[i + 1] * 10);
      i += 3;
      jb.push(std::move(e));
      ++pushes;
    } else {
      auto r = jb.pop();
      ++pops;
      CHECK(r.kind != JitterPop::Kind::Packet || r.payload != nullptr);
      CHECK(r.kind != JitterPop::Kind::Silence || r.payload == nullptr);
    }
    CHECK(jb.slot_count() <= JitterBuffer::kMaxSlots);
    for (std::size_t s = 0; s < jb.slot_count(); ++s) {
      if (const auto* e = jb.slot(s)) {
        CHECK(e->time_point - static_cast<std::uint32_t>(jb.base()) == 1800u * static_cast<std::uint32_t>(s + 1));
      }
    }
  }
  const auto& st = jb.stats();
  CHECK(st.packets_seen == pushes);
  CHECK(st.packets_processed == st.audio_voice);
  CHECK(st.audio_lost_fec <= st.audio_lost);
  CHECK(st.audio_voice + st.audio_silence + st.audio_lost == pops);
  std::uint32_t refused = st.packets_invalid + st.packets_too_late + st.packets_repeated;
  CHECK(refused <= pushes);
  std::uint32_t queued = 0;
  for (std::size_t s = 0; s < jb.slot_count(); ++s) queued += jb.slot(s) != nullptr;
  CHECK(st.packets_processed + st.audio_voice_accelerated + queued <= pushes - refused);
  CHECK(st.packets_processed + st.audio_voice_accelerated + queued + st.packets_dropped >= pushes - refused);
  return 0;
}

#include "audio/jitter.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>

namespace velk::audio {
namespace {

using Kind = JitterPop::Kind;
constexpr std::int64_t F = 1800;

JitterEntry entry(std::uint32_t tp, std::uint32_t seq, bool eos = false) {
  JitterEntry e;
  e.time_point = tp;
  e.sequence_number = seq;
  e.is_end_of_spurt = eos;
  e.ssrc_id = 77;
  // The payload's first byte tags the packet by its sequence number.
  e.payload = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{
      static_cast<std::uint8_t>(seq), 0xAB});
  return e;
}

// One step of a scenario: a push at a time-point offset from the case's start,
// or a pop with its expected result, or a check of the slots.
struct Step {
  enum Op { Push, Pop, Slots } op;
  std::int64_t offset = 0;  // Push: time points after the start
  std::uint32_t seq = 0;    // Push: sequence number; Pop: expected payload tag (0 = none)
  bool eos = false;         // Push: end of spurt; Pop: expected accelerated flag
  Kind kind = Kind::Silence;
  std::size_t slots = 0;    // Slots: expected count; the last one must be filled
};

Step push(std::int64_t offset, std::uint32_t seq, bool eos = false) { return {Step::Push, offset, seq, eos}; }
Step pop(Kind kind, std::uint32_t tag = 0, bool accelerated = false) {
  return {Step::Pop, 0, tag, accelerated, kind};
}
Step pops(int n, Kind kind) { return {Step::Pop, n, 0, false, kind}; }  // n equal pops without payload
Step slots(std::size_t n) { return {Step::Slots, 0, 0, false, Kind::Silence, n}; }

struct Case {
  const char* name;
  std::uint32_t start;
  std::vector<Step> steps;
  std::map<std::string, std::uint32_t> counters;  // every other counter must be 0
};

std::string kind_name(Kind k) { return k == Kind::Packet ? "Packet" : k == Kind::Lost ? "Lost" : "Silence"; }

void run_case(const Case& c) {
  SCOPED_TRACE(c.name);
  JitterBuffer jb;
  int index = 0;
  for (const auto& s : c.steps) {
    SCOPED_TRACE("step " + std::to_string(index++));
    switch (s.op) {
      case Step::Push:
        jb.push(entry(static_cast<std::uint32_t>(c.start + s.offset), s.seq, s.eos));
        break;
      case Step::Pop: {
        int repeat = s.offset > 0 ? static_cast<int>(s.offset) : 1;
        for (int i = 0; i < repeat; ++i) {
          auto r = jb.pop();
          ASSERT_EQ(kind_name(r.kind), kind_name(s.kind));
          if (s.seq == 0) {
            EXPECT_EQ(r.payload, nullptr);
          } else {
            ASSERT_NE(r.payload, nullptr);
            EXPECT_EQ((*r.payload)[0], s.seq);
          }
          EXPECT_EQ(r.accelerated, s.eos);
        }
        break;
      }
      case Step::Slots:
        ASSERT_EQ(jb.slot_count(), s.slots);
        EXPECT_NE(jb.slot(s.slots - 1), nullptr);
        break;
    }
  }
  for (const auto& [key, value] : jb.stats().items()) {
    auto it = c.counters.find(std::string(key));
    EXPECT_EQ(value, it == c.counters.end() ? 0u : it->second) << key;
  }
}

const std::uint32_t T = 1'000'000;

TEST(JitterBuffer, Scenarios) {
  const Case cases[] = {
      {"first packet lands in slot 1",
       T,
       {push(0, 1), slots(2), pop(Kind::Silence), pop(Kind::Packet, 1)},
       {{"packets_seen", 1}, {"audio_silence", 1}, {"packets_processed", 1}, {"audio_voice", 1}}},
      {"half a frame away is invalid",
       T,
       {push(0, 1), push(900, 2)},
       {{"packets_seen", 2}, {"packets_invalid", 1}}},
      {"the same packet twice is repeated",
       T,
       {push(0, 1), push(0, 1)},
       {{"packets_seen", 2}, {"packets_repeated", 1}}},
      {"a missing frame inside a spurt is recovered from the next packet's FEC",
       T,
       {push(0, 1), push(2 * F, 3), pop(Kind::Silence), pop(Kind::Packet, 1), pop(Kind::Lost, 3),
        pop(Kind::Packet, 3)},
       {{"packets_seen", 2}, {"audio_silence", 1}, {"packets_processed", 2}, {"audio_voice", 2},
        {"audio_lost", 1}, {"audio_lost_fec", 1}, {"packets_lost", 1}}},
      {"after an end of spurt nothing is concealed",
       T,
       {push(0, 1, true), pop(Kind::Silence), pop(Kind::Packet, 1), pops(3, Kind::Silence)},
       {{"packets_seen", 1}, {"audio_silence", 4}, {"packets_processed", 1}, {"audio_voice", 1}}},
      {"ten missing frames are concealed, the eleventh is silence",
       T,
       {push(0, 1), pop(Kind::Silence), pop(Kind::Packet, 1), pops(10, Kind::Lost), pop(Kind::Silence),
        pop(Kind::Silence)},
       {{"packets_seen", 1}, {"audio_silence", 3}, {"packets_processed", 1}, {"audio_voice", 1},
        {"audio_lost", 10}}},
      {"a push 101 frames ahead forces the window forward",
       T,
       {push(0, 1), pop(Kind::Silence), pop(Kind::Packet, 1), push(101 * F, 2), slots(100)},
       {{"packets_seen", 2}, {"audio_silence", 1}, {"packets_processed", 1}, {"audio_voice", 1},
        {"packets_too_early", 1}}},
      {"forcing the window forward drops queued slots, then the gap that follows",
       T,
       {push(0, 1), pop(Kind::Silence), pop(Kind::Packet, 1), push(F, 2), push(4 * F, 3), push(102 * F, 4),
        slots(99)},
       // k = 102: two slots dropped (packet 2 and a gap), one more leading gap discarded
       {{"packets_seen", 4}, {"audio_silence", 1}, {"packets_processed", 1}, {"audio_voice", 1},
        {"packets_too_early", 1}, {"packets_dropped", 2}}},
      {"pushes at or before the last played packet are too late",
       T,
       {push(0, 1), pop(Kind::Silence), pop(Kind::Packet, 1), push(0, 1), push(-F, 0)},
       {{"packets_seen", 3}, {"packets_too_late", 2}, {"audio_silence", 1}, {"packets_processed", 1},
        {"audio_voice", 1}}},
      {"a late packet newer than the last played one rewinds the window",
       T,
       {push(0, 1), pop(Kind::Silence), pop(Kind::Packet, 1), pops(2, Kind::Lost), push(2 * F, 3),
        pop(Kind::Packet, 3)},
       {{"packets_seen", 2}, {"audio_silence", 1}, {"packets_processed", 2}, {"audio_voice", 2},
        {"audio_lost", 2}, {"rewinds", 1}, {"packets_lost", 1}}},
      {"a backlog of eight packets skips one; the next skip waits five frames",
       T,
       {push(0, 1), pop(Kind::Silence), pop(Kind::Packet, 1),
        push(1 * F, 2), push(2 * F, 3), push(3 * F, 4), push(4 * F, 5), push(5 * F, 6), push(6 * F, 7),
        push(7 * F, 8), push(8 * F, 9), pop(Kind::Packet, 3, true),
        push(9 * F, 10), push(10 * F, 11), push(11 * F, 12), push(12 * F, 13), push(13 * F, 14),
        push(14 * F, 15), pop(Kind::Packet, 4), pop(Kind::Packet, 5), pop(Kind::Packet, 6), pop(Kind::Packet, 7),
        pop(Kind::Packet, 9, true)},
       {{"packets_seen", 15}, {"audio_silence", 1}, {"packets_processed", 7}, {"audio_voice", 7},
        {"audio_voice_accelerated", 2}, {"packets_lost", 2}}},
      {"leading empty slots of a long queue are skipped",
       T,
       {push(0, 1), pop(Kind::Silence), pop(Kind::Packet, 1), push(7 * F, 8), pop(Kind::Lost), pops(3, Kind::Lost),
        pop(Kind::Lost, 8), pop(Kind::Packet, 8)},
       {{"packets_seen", 2}, {"audio_silence", 1}, {"packets_processed", 2}, {"audio_voice", 2},
        {"audio_silence_accelerated", 1}, {"audio_lost", 5}, {"audio_lost_fec", 1}, {"packets_lost", 6}}},
      {"sequence numbers 10 then 13 lose two",
       T,
       {push(0, 10), push(F, 13), pop(Kind::Silence), pop(Kind::Packet, 10), pop(Kind::Packet, 13)},
       {{"packets_seen", 2}, {"audio_silence", 1}, {"packets_processed", 2}, {"audio_voice", 2},
        {"packets_lost", 2}}},
      {"sequence numbers 13 then 12 lose nothing",
       T,
       {push(0, 13), push(F, 12), pop(Kind::Silence), pop(Kind::Packet, 13), pop(Kind::Packet, 12)},
       {{"packets_seen", 2}, {"audio_silence", 1}, {"packets_processed", 2}, {"audio_voice", 2}}},
      {"the media clock wraps around 2^32",
       0xFFFFFFFFu - F + 1,
       {push(0, 1), push(F, 2), push(2 * F, 3), pop(Kind::Silence), pop(Kind::Packet, 1), pop(Kind::Packet, 2),
        pop(Kind::Packet, 3)},
       {{"packets_seen", 3}, {"audio_silence", 1}, {"packets_processed", 3}, {"audio_voice", 3}}},
      {"a restarted sender is picked up after ten quiet frames",
       T,
       {push(0, 1, true), pop(Kind::Silence), pop(Kind::Packet, 1), push(F + 450, 50), pops(10, Kind::Silence),
        push(12 * F + 450, 51), pop(Kind::Silence), pop(Kind::Packet, 51)},
       {{"packets_seen", 3}, {"packets_invalid", 1}, {"audio_silence", 12}, {"packets_processed", 2},
        {"audio_voice", 2}, {"packets_lost", 49}}},
  };
  for (const auto& c : cases) run_case(c);
}

TEST(JitterBuffer, LeadFollowsTheRttHint) {
  EXPECT_EQ(JitterBuffer::hint_points(0.1), 18);
  EXPECT_EQ(JitterBuffer::lead_frames(0.1), 2);
  EXPECT_EQ(JitterBuffer::hint_points(-1.0), 0);
  EXPECT_EQ(JitterBuffer::hint_points(std::nan("")), 0);
  EXPECT_EQ(JitterBuffer::hint_points(1e300), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(JitterBuffer::lead_frames(10.0), 3);  // n = 1800
}

// Random pushes and pops around a moving window keep the buffer's invariants.
TEST(JitterBuffer, InvariantsUnderRandomTraffic) {
  std::mt19937 rng(12345);
  JitterBuffer jb;
  std::uint32_t accepted_upper = 0;
  std::uint32_t tp = 0xFFF00000u, seq = 0;
  for (int i = 0; i < 20000; ++i) {
    int op = static_cast<int>(rng() % 10);
    if (op < 6) {
      std::int64_t jump = static_cast<std::int64_t>(rng() % 300) - 100;
      std::uint32_t t = tp + static_cast<std::uint32_t>(jump * F) + (rng() % 50 == 0 ? 900u : 0u);
      jb.push(entry(t, seq + static_cast<std::uint32_t>(jump), rng() % 20 == 0));
      ++accepted_upper;
    } else {
      auto r = jb.pop();
      if (r.kind == Kind::Silence) {
        EXPECT_EQ(r.payload, nullptr);
      }
      if (r.kind == Kind::Packet) {
        EXPECT_NE(r.payload, nullptr);
      }
      tp += F;
      ++seq;
    }
    ASSERT_LE(jb.slot_count(), JitterBuffer::kMaxSlots);
    if (jb.slot_count() > 0) {
      // Every filled slot holds the packet of its own frame.
      for (std::size_t s = 0; s < jb.slot_count(); ++s) {
        if (const auto* e = jb.slot(s)) {
          ASSERT_EQ(static_cast<std::int32_t>(e->time_point - static_cast<std::uint32_t>(jb.base())),
                    static_cast<std::int32_t>(F * static_cast<std::int64_t>(s + 1)));
        }
      }
    }
  }
  const auto& st = jb.stats();
  EXPECT_EQ(st.packets_seen, accepted_upper);
  EXPECT_EQ(st.packets_processed, st.audio_voice);
  EXPECT_LE(st.audio_lost_fec, st.audio_lost);
  std::uint32_t refused = st.packets_invalid + st.packets_too_late + st.packets_repeated;
  std::uint32_t queued = 0;
  for (std::size_t s = 0; s < jb.slot_count(); ++s) queued += jb.slot(s) != nullptr;
  // Stored packets were played, skipped, dropped when the window moved, or are still queued.
  EXPECT_LE(st.packets_processed + st.audio_voice_accelerated + queued, st.packets_seen - refused);
  EXPECT_GE(st.packets_processed + st.audio_voice_accelerated + queued + st.packets_dropped,
            st.packets_seen - refused);
}

// The adaptive lead. Frame k sits at T + k F with sequence number k + 1; the
// first packet lands in slot 1, so the second pop plays it.
struct LeadRun {
  JitterBuffer jb;
  void send(std::int64_t k) { jb.push(entry(static_cast<std::uint32_t>(T + k * F), static_cast<std::uint32_t>(k + 1))); }
  // Pops once and returns "P<k>" for frame k played, "L" / "L<k>" for a frame
  // concealed without / with the FEC of frame k, "S" for silence.
  std::string pop() {
    auto r = jb.pop();
    std::string tag = r.payload ? std::to_string((*r.payload)[0] - 1) : "";
    return (r.kind == Kind::Packet ? "P" : r.kind == Kind::Lost ? "L" : "S") + tag;
  }
  std::string pops(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += (i ? " " : "") + pop();
    return out;
  }
};

TEST(JitterBuffer, LateCopyOfAConcealedFrameDeepensTheBufferSoTheNextOnePlays) {
  LeadRun run;
  run.send(0);
  EXPECT_EQ(run.pops(2), "S P0");
  run.send(2);  // frame 1 lost: rebuilt from frame 2's FEC
  EXPECT_EQ(run.pops(2), "L2 P2");
  run.send(1);  // its copy, two frames after: too late, frame 2 was played
  run.send(0);  // a copy of a played frame asks for nothing
  auto lead = run.jb.lead_stats();
  EXPECT_EQ(lead.late_concealed, 1u);
  EXPECT_EQ(lead.late_played, 1u);
  EXPECT_EQ(lead.extra_frames, 2u);
  EXPECT_EQ(lead.pending_holds, 2u);
  EXPECT_EQ(run.jb.stats().packets_too_late, 2u);
  // Nothing is held while frames arrive; the next loss is held twice, and the
  // late copy of that frame then plays where it used to be dropped.
  run.send(3);
  run.send(4);
  EXPECT_EQ(run.pops(2), "P3 P4");
  run.send(6);  // frame 5 lost
  EXPECT_EQ(run.pops(2), "L L");
  run.send(5);  // its copy
  run.send(7);
  EXPECT_EQ(run.pops(3), "P5 P6 P7");
  lead = run.jb.lead_stats();
  EXPECT_EQ(lead.holds, 2u);
  EXPECT_EQ(lead.pending_holds, 0u);
  EXPECT_EQ(run.jb.stats().rewinds, 0u);
}

TEST(JitterBuffer, LeadGrowsOnlyForLatePacketsWithinItsBoundAndShrinksOnACalmLink) {
  {  // a stall: the packet after five concealed frames rewinds as ever, but the lead stays
    LeadRun run;
    run.send(0);
    EXPECT_EQ(run.pops(7), "S P0 L L L L L");
    run.send(1);
    EXPECT_EQ(run.pop(), "P1");
    EXPECT_EQ(run.jb.stats().rewinds, 1u);
    EXPECT_EQ(run.jb.lead_stats().extra_frames, 0u);
  }
  {  // a packet just too late to lend its FEC to the frame before it counts as a frame late
    LeadRun run;
    run.send(0);
    EXPECT_EQ(run.pops(3), "S P0 L");
    run.send(2);
    EXPECT_EQ(run.jb.lead_stats().extra_frames, 1u);
    EXPECT_EQ(run.pops(2), "P2 L");  // the hold waits for the first frame that is missing
  }
  {  // a late original rewinds and raises the lead; the next spurt starts that much deeper,
     // and after kCalmFrames quiet frames the lead comes down a frame
    LeadRun run;
    run.send(0);
    EXPECT_EQ(run.pops(4), "S P0 L L");
    run.send(2);  // frame 1 lost; frame 2 two frames late
    EXPECT_EQ(run.pop(), "P2");
    EXPECT_EQ(run.jb.stats().rewinds, 1u);
    auto lead = run.jb.lead_stats();
    EXPECT_EQ(lead.extra_frames, 1u);
    EXPECT_EQ(lead.pending_holds, 0u);  // the rewind deepened the buffer already
    run.pops(20);                       // silence: the spurt ends
    run.send(100);
    EXPECT_EQ(run.pops(4), "S S P100 L");
    run.pops(JitterBuffer::kCalmFrames);
    lead = run.jb.lead_stats();
    EXPECT_EQ(lead.extra_frames, 0u);
    EXPECT_EQ(lead.lowered, 1u);
    run.send(200);
    EXPECT_EQ(run.pops(2), "S P200");
  }
  {  // while copies keep coming, the raised lead stays past kCalmFrames
    LeadRun run;
    run.send(0);
    EXPECT_EQ(run.pops(4), "S P0 L L");
    run.send(2);
    EXPECT_EQ(run.pop(), "P2");
    for (std::int64_t k = 3; k < 3 + 2 * JitterBuffer::kCalmFrames; ++k) {
      run.send(k);
      run.send(k - 1);  // the copy of the frame before
      run.pop();
    }
    const auto lead = run.jb.lead_stats();
    EXPECT_EQ(lead.extra_frames, 1u);
    EXPECT_EQ(lead.lowered, 0u);
  }
  {  // the lead never exceeds its bound
    LeadRun run;
    run.send(0);
    EXPECT_EQ(run.pops(2), "S P0");
    for (std::int64_t k = 1; k < 40; k += 2) {  // every other frame lost, its copy three frames late
      run.send(k + 1);
      run.pops(3);
      run.send(k);
    }
    EXPECT_LE(run.jb.lead_stats().extra_frames, static_cast<std::uint32_t>(JitterBuffer::kMaxExtraFrames));
    EXPECT_LE(run.jb.slot_count(), 8u);
  }
}

TEST(JitterBuffer, TraceFileIsOwnerOnlyJsonLines) {
  auto dir = std::filesystem::temp_directory_path() / ("velk_jitter_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  mode_t old = ::umask(0);
  {
    JitterBuffer jb(dir.string());
    jb.push(entry(T, 5));
    jb.pop();
    jb.pop();
  }
  ::umask(old);
  std::vector<std::filesystem::path> files;
  for (const auto& f : std::filesystem::directory_iterator(dir)) files.push_back(f.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].filename().string().rfind("jitter_77_", 0), 0u);
  struct stat st{};
  ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(files[0]);
  std::string line1, line2;
  std::getline(in, line1);
  std::getline(in, line2);
  EXPECT_EQ(line1.find(' '), std::string::npos);
  auto j1 = nlohmann::json::parse(line1);
  auto j2 = nlohmann::json::parse(line2);
  EXPECT_EQ(line1.rfind(R"({"time":)", 0), 0u);
  ASSERT_EQ(j1["pushes"].size(), 1u);
  EXPECT_EQ(j1["pushes"][0]["payload"], "Bas=");
  EXPECT_EQ(j1["pushes"][0]["full_rtt_hint"], (nlohmann::json{{"secs", 0}, {"nanos", 100000000}}));
  EXPECT_TRUE(j1["pushes"][0]["qos"].is_null());
  EXPECT_EQ(j1["pushes"][0]["time_point"], T);
  EXPECT_EQ(j2["pushes"].size(), 0u);
  EXPECT_EQ(j2["time"].get<std::int64_t>() - j1["time"].get<std::int64_t>(), 1800);
  std::filesystem::remove_all(dir);
}

TEST(Base64, StandardAlphabetWithPadding) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "+/8="}};
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(base64_encode(reinterpret_cast<const std::uint8_t*>(in.data()), in.size()), out);
  }
}

}  // namespace
}  // namespace velk::audio

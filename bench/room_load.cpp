// Load clients for the local room service, built on the client library itself so
// that the clients are not the bottleneck: N rooms (one QUIC connection each) join
// one room of the service, each sends `rate` voice datagrams per second for
// `duration` seconds, and every received datagram is counted and timed here.
//
//   bench_room_load --tokens FILE [--rate 50] [--duration 30] [--warmup 3]
//                   [--pools 2] [--payload 80] [--server-pid PID]
//
// FILE holds one room token per line (their `adr` names the service). The CA of
// the service is trusted through SSL_CERT_FILE. Each datagram is an audio
// datagram whose payload ends with the send time (steady clock, ns), the sequence
// number and the sender's index; the relay latency is receive time minus send time
// (the clients' own scheduling included). The first `warmup` seconds of sending
// (connections leaving slow start, the service's first rounds) are counted apart
// (warmup_*); the other figures cover the `duration` after them. With --server-pid
// the service's CPU time over that window is read from /proc. Prints one JSON object.
// bench/room_server_load.py --client cpp drives it.
#include "protocol/datagram.hpp"
#include "protocol/io.hpp"
#include "room/downstream.hpp"
#include "room/filter.hpp"
#include "room/pool.hpp"
#include "room/room.hpp"
#include "transport/webtransport.hpp"

#include <nlohmann/json.hpp>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace velk;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kBucketNs = 10'000;  // 10 us buckets
constexpr std::size_t kBuckets = 200'000;  // 2 s; later arrivals go to the last one
constexpr std::size_t kTrailer = 16;       // send time (8), sequence (4), sender index (4)

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

double own_cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// utime + stime of a process, in seconds; negative when it cannot be read.
double process_cpu_seconds(long pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 0; i < 13 && rest >> field; ++i) {
    if (i == 11) utime = std::stoull(field);
    if (i == 12) stime = std::stoull(field);
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// What one pool's thread records; touched by that thread while the load runs.
struct Stats {
  std::mutex mu;
  std::vector<std::uint64_t> hist = std::vector<std::uint64_t>(kBuckets, 0);
  std::uint64_t received = 0;
  std::uint64_t received_warmup = 0;  // sent during the warm-up
  std::uint64_t foreign = 0;  // datagrams without our trailer
  std::int64_t max_ns = 0;
};

struct Member {
  std::shared_ptr<room::Room> room;
  std::atomic<bool> joined{false};
  std::atomic<std::uint32_t> own_peer_id{0};
  std::atomic<int> peers_seen{0};
  std::atomic<bool> closed{false};
  std::string closed_message;
};

double percentile_ms(const std::vector<std::uint64_t>& hist, double q) {
  std::uint64_t total = 0;
  for (auto n : hist) total += n;
  if (!total) return -1;
  const double want = q * double(total);
  std::uint64_t acc = 0;
  for (std::size_t i = 0; i < hist.size(); ++i) {
    acc += hist[i];
    if (double(acc) >= want) return (double(i) + 0.5) * kBucketNs / 1e6;
  }
  return -1;
}

// As an application writes it: the placeholder prefix 0x00 (the room writes its session's).
transport::Bytes make_datagram(std::uint32_t peer_id, std::uint32_t seq, std::uint32_t index,
                               std::vector<std::uint8_t>& payload) {
  const std::size_t n = payload.size();
  const std::int64_t t = now_ns();
  std::memcpy(payload.data() + n - kTrailer, &t, 8);
  std::memcpy(payload.data() + n - 8, &seq, 4);
  std::memcpy(payload.data() + n - 4, &index, 4);
  protocol::MediaHeader header;
  header.peer_id = peer_id;
  header.positions.push_back(protocol::Position::origin(protocol::Channel::unchecked(0)));
  protocol::AudioContent content;
  content.payload = protocol::ByteView(payload.data(), n);
  content.sequence_number = seq;
  content.time_point = seq * 960;
  std::vector<std::uint8_t> out{0x00};
  protocol::ByteWriter w(out);
  (void)protocol::Datagram::audio_datagram(header, content).serialize(w);
  return transport::Bytes(std::move(out));
}

std::atomic<std::uint32_t> g_first_measured{0};  // sequence numbers below are warm-up

}  // namespace

int main(int argc, char** argv) {
  std::string tokens_file;
  double rate = 50, duration = 30, warmup = 3;
  std::size_t pools_n = 2, payload_size = 80;
  long server_pid = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i], v = argv[i + 1];
    if (a == "--tokens") tokens_file = v;
    else if (a == "--rate") rate = std::stod(v);
    else if (a == "--duration") duration = std::stod(v);
    else if (a == "--warmup") warmup = std::max(0.0, std::stod(v));
    else if (a == "--pools") pools_n = std::max<std::size_t>(1, std::stoul(v));
    else if (a == "--payload") payload_size = std::max<std::size_t>(kTrailer, std::stoul(v));
    else if (a == "--server-pid") server_pid = std::stol(v);
    else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  std::vector<std::string> tokens;
  {
    std::ifstream f(tokens_file);
    for (std::string line; std::getline(f, line);)
      if (!line.empty()) tokens.push_back(line);
  }
  if (tokens.size() < 2) {
    std::fprintf(stderr, "need --tokens FILE with at least two tokens\n");
    return 2;
  }
  const std::size_t n = tokens.size();

  std::vector<std::shared_ptr<room::ConnectionPool>> pools;
  std::vector<std::unique_ptr<Stats>> stats;
  for (std::size_t p = 0; p < pools_n; ++p) {
    auto pool = room::ConnectionPool::create();
    if (!pool) {
      std::fprintf(stderr, "pool: %s\n", pool.error().what());
      return 1;
    }
    pools.push_back(pool.value());
    stats.push_back(std::make_unique<Stats>());
  }
  std::vector<std::unique_ptr<Member>> members;
  for (std::size_t i = 0; i < n; ++i) members.push_back(std::make_unique<Member>());

  const auto joined_at = Clock::now();
  for (std::size_t i = 0; i < n; ++i) {
    Member* m = members[i].get();
    Stats* st = stats[i % pools_n].get();
    room::Downstream down([m, st](room::DownstreamMessage msg) {
      if (auto* media = std::get_if<room::MediaMessage>(&msg)) {
        const auto& b = media->bytes;
        const std::int64_t now = now_ns();
        if (b.size() < kTrailer) {
          std::lock_guard lk(st->mu);
          ++st->foreign;
          return;
        }
        std::int64_t sent = 0;
        std::uint32_t seq = 0;
        std::memcpy(&sent, b.data() + b.size() - kTrailer, 8);
        std::memcpy(&seq, b.data() + b.size() - 8, 4);
        const std::int64_t d = now - sent;
        std::lock_guard lk(st->mu);
        if (d < 0 || d > std::int64_t(60'000'000'000)) {
          ++st->foreign;
          return;
        }
        if (seq < g_first_measured.load(std::memory_order_relaxed)) {
          ++st->received_warmup;
          return;
        }
        ++st->received;
        st->max_ns = std::max(st->max_ns, d);
        st->hist[std::min<std::size_t>(std::size_t(d) / kBucketNs, kBuckets - 1)]++;
      } else if (auto* rpc = std::get_if<room::RpcMessage>(&msg)) {
        auto j = nlohmann::json::parse(rpc->text, nullptr, false);
        if (!j.is_object()) return;
        if (j.contains("Joined") && j["Joined"].contains("own_peer_id"))
          m->own_peer_id = j["Joined"]["own_peer_id"].get<std::uint32_t>();
        else if (j.contains("PeerJoined"))
          m->peers_seen.fetch_add(1);
        else if (j.contains("PeerLeft"))
          m->peers_seen.fetch_sub(1);
      } else if (auto* status = std::get_if<room::StatusMessage>(&msg)) {
        if (status->status == room::RoomStatus::Joined) m->joined = true;
        if (status->status == room::RoomStatus::Closed) {
          m->closed_message = status->message;
          m->closed = true;
        }
      }
    });
    protocol::api::HelloRoom hello;
    hello.token = tokens[i];
    m->room = room::Room::create(pools[i % pools_n], std::nullopt, std::move(hello),
                                 std::make_shared<room::NoFilter>(), std::move(down));
  }

  // everyone present: each member has its own peer id and has seen all others
  const auto deadline = Clock::now() + std::chrono::seconds(180);
  for (;;) {
    std::size_t ready = 0, closed = 0;
    for (auto& m : members) {
      ready += m->joined && m->own_peer_id && m->peers_seen.load() >= int(n) - 1;
      closed += m->closed.load();
    }
    if (ready == n) break;
    if (closed || Clock::now() > deadline) {
      for (auto& m : members)
        if (m->closed) std::fprintf(stderr, "room closed: %s\n", m->closed_message.c_str());
      std::fprintf(stderr, "only %zu of %zu members joined\n", ready, n);
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const double join_s = std::chrono::duration<double>(Clock::now() - joined_at).count();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (auto& st : stats) {  // whatever arrived before the start does not count
    std::lock_guard lk(st->mu);
    std::fill(st->hist.begin(), st->hist.end(), 0);
    st->received = st->foreign = 0;
    st->max_ns = 0;
  }

  // sending: one datagram per member per period, members spread over the period
  std::vector<std::vector<std::uint8_t>> payloads(n);
  std::mt19937 rng(1);
  for (auto& p : payloads) {
    p.resize(payload_size);
    for (auto& b : p) b = std::uint8_t(rng());
  }
  const auto period = std::chrono::nanoseconds(std::int64_t(1e9 / rate));
  const std::int64_t warm_ticks = std::int64_t(warmup * rate);
  const std::int64_t ticks = warm_ticks + std::int64_t(duration * rate);
  g_first_measured = std::uint32_t(warm_ticks);
  std::uint64_t sent = 0, not_sent = 0, sent_warmup = 0;
  double server0 = -1, own0 = 0;
  const auto t0 = Clock::now();
  auto window_start = t0;
  for (std::int64_t tick = 0; tick < ticks; ++tick) {
    if (tick == warm_ticks) {
      sent_warmup = sent;
      sent = 0;
      server0 = server_pid ? process_cpu_seconds(server_pid) : -1;
      own0 = own_cpu_seconds();
      window_start = Clock::now();
    }
    for (std::size_t i = 0; i < n; ++i) {
      std::this_thread::sleep_until(t0 + tick * period + period * std::int64_t(i) / std::int64_t(n));
      Member& m = *members[i];
      auto writer = m.room->session_writer();
      if (!writer) {
        ++not_sent;
        continue;
      }
      const auto d = make_datagram(m.own_peer_id, std::uint32_t(tick), std::uint32_t(i), payloads[i]);
      (void)m.room->send_datagram(protocol::ByteView(d.data(), d.size()));
      ++sent;
    }
  }
  const double send_wall = std::chrono::duration<double>(Clock::now() - window_start).count();
  const double server1 = server_pid ? process_cpu_seconds(server_pid) : -1;
  const double own1 = own_cpu_seconds();
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the last relays arrive

  std::vector<std::uint64_t> hist(kBuckets, 0);
  std::uint64_t received = 0, foreign = 0, received_warmup = 0;
  std::int64_t max_ns = 0;
  for (auto& st : stats) {
    std::lock_guard lk(st->mu);
    for (std::size_t b = 0; b < kBuckets; ++b) hist[b] += st->hist[b];
    received += st->received;
    received_warmup += st->received_warmup;
    foreign += st->foreign;
    max_ns = std::max(max_ns, st->max_ns);
  }
  std::uint64_t dropped_by_client = 0;
  for (auto& m : members) dropped_by_client += m->room->dropped_datagrams();
  const std::uint64_t expected = sent * (n - 1);

  nlohmann::json out;
  out["peers"] = n;
  out["rate"] = rate;
  out["duration_s"] = duration;
  out["join_s"] = std::round(join_s * 100) / 100;
  out["sent"] = sent;
  out["not_sent"] = not_sent;
  out["expected_deliveries"] = expected;
  out["received"] = received;
  out["lost"] = std::int64_t(expected) - std::int64_t(received);
  out["unreadable"] = dropped_by_client + foreign;
  out["warmup_s"] = warmup;
  out["warmup_expected"] = sent_warmup * (n - 1);
  out["warmup_lost"] = std::int64_t(sent_warmup * (n - 1)) - std::int64_t(received_warmup);
  out["send_window_s"] = std::round(send_wall * 100) / 100;
  if (server_pid) {
    out["service_cpu_s"] = std::round((server1 - server0) * 100) / 100;
    out["service_cpu_share"] = std::round((server1 - server0) / send_wall * 1000) / 1000;
  }
  out["clients_cpu_share"] = std::round((own1 - own0) / send_wall * 1000) / 1000;
  out["latency_ms_p50"] = std::round(percentile_ms(hist, 0.5) * 100) / 100;
  out["latency_ms_p99"] = std::round(percentile_ms(hist, 0.99) * 100) / 100;
  out["latency_ms_max"] = std::round(max_ns / 1e4) / 100;
  std::cout << out.dump(1) << std::endl;

  for (auto& m : members) m->room->close();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (auto& p : pools) p->shutdown();
  return 0;
}

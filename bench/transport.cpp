// Transport speed against a baseline measured in the same run:
//  - time from `connect` to an open WebTransport session, ours vs a bare aioquic
//    client (bench/transport_aioquic_client.py) to the same aioquic echo peer;
//  - datagram round trip through the echo peer, ours vs the aioquic client;
//  - CPU time of this process per datagram sent and received (a pipelined burst).
// The peer is tests/transport_peer/peer.py on loopback.
#include "transport/webtransport.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#ifndef VELK_PYTHON_EXECUTABLE
// Used for the echo peer only; the baseline client below is always started with plain python3.
#define VELK_PYTHON_EXECUTABLE "python3"
#endif

using namespace velk::transport;
using WallClock = std::chrono::steady_clock;

namespace {

// VELK_SOURCE_DIR wins; otherwise the tree root is taken as two levels above this file's
// compile-time path, which only exists on the machine that built it.
std::string source_dir() {
  if (const char* d = std::getenv("VELK_SOURCE_DIR")) return d;
  return std::filesystem::path(__FILE__).parent_path().parent_path().string();
}

// Takes a copy so the caller's order survives the sort; for even sizes the upper middle is
// returned (4 values give index 2), and an empty vector gives 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// User plus system CPU of the whole process, all threads included, with the microsecond parts
// summed before scaling.
double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Collects everything the command prints on stdout; exit status is ignored and a failed popen
// yields an empty string.
std::string run_command(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[256];
  while (fgets(buf, sizeof(buf), f)) out += buf;
  pclose(f);
  return out;
}

// Parses the number after the first "key=" in the text; a missing key or an unparsable value both
// read as 0.
double field(const std::string& text, const std::string& key) {
  auto p = text.find(key + "=");
  return p == std::string::npos ? 0 : std::atof(text.c_str() + p + key.size() + 1);
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/velk_transport_bench_XXXXXX";
  std::string certdir = mkdtemp(tmpl);
  // Set before the fork so both the peer and our TLS client see the CA file inside the directory
  // the peer is given.
  setenv("SSL_CERT_FILE", (certdir + "/ca.pem").c_str(), 1);
  // in carries our writes to the child's stdin, out carries the child's stdout back to us.
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) return 1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    close(in[1]);
    close(out[0]);
    std::string script = source_dir() + "/tests/transport_peer/peer.py";
    execlp(VELK_PYTHON_EXECUTABLE, VELK_PYTHON_EXECUTABLE, script.c_str(), "--certdir", certdir.c_str(), static_cast<char*>(nullptr));
    // Reached only when exec fails; _exit skips the parent's atexit handlers and buffered output.
    _exit(127);
  }
  close(in[0]);
  // Dropping our copy of the write end lets read return 0 if the child dies instead of blocking.
  close(out[1]);
  std::string line;
  char buf[256];
  // Reads until the first newline, EOF or error; the peer's first line is expected to carry
  // good4=PORT.
  while (line.find('\n') == std::string::npos) {
    ssize_t n = read(out[0], buf, sizeof(buf));
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  int port = static_cast<int>(field(line, "good4"));
  if (port == 0) {
    fmt::print("peer did not start: {}\n", line);
    return 1;
  }
  const int kConnects = 20, kRtts = 500, kBurst = 8000, kWindow = 32;

  asio::io_context io;
  std::vector<double> connect_ms, rtt_us;
  double cpu_per_dgram_us = 0;
  int burst_received = 0;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    std::string url = fmt::format("https://localhost:{}/", port);
    // kConnects+1 connects: the first (i == 0) is an untimed warm-up, all but the last are closed,
    // and the last session is kept for the datagram tests.
    for (int i = 0; i <= kConnects; ++i) {
      auto t = WallClock::now();
      auto s = co_await connect(url, "2.1.0", "bench", {}, true);
      if (!s) {
        fmt::print("connect failed: {}\n", s.error().text());
        co_return;
      }
      if (i > 0) connect_ms.push_back(std::chrono::duration<double, std::milli>(WallClock::now() - t).count());
      if (i < kConnects) {
        s->connection->close(0, "");
        continue;
      }
      auto conn = s->connection;
      // Each datagram is the session id prefix, then 'x' padding up to 101 bytes in all.
      std::vector<std::uint8_t> d(s->id.prefix_size());
      s->id.write_prefix(d.data());
      d.resize(101, 'x');
      // One datagram in flight at a time; a failed read ends the whole coroutine, leaving the
      // burst figures at 0.
      for (int k = 0; k < kRtts; ++k) {
        auto t0 = WallClock::now();
        (void)conn->send_datagram(Bytes(d));
        auto r = co_await conn->read_datagram();
        if (!r) co_return;
        rtt_us.push_back(std::chrono::duration<double, std::micro>(WallClock::now() - t0).count());
      }
      // A burst at a voice-like pace: 4 datagrams every millisecond, echoes counted
      // by a reader of their own.
      auto ex = co_await asio::this_coro::executor;
      int received = 0;
      bool reading = true;
      // The reader checks reading only between reads, so it stops after the next echo or error
      // following the flag change.
      asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
        while (reading) {
          auto r = co_await conn->read_datagram();
          if (!r) break;
          ++received;
        }
      }, asio::detached);
      // Measured after the reader starts, so its receive work and the send loop's timers both
      // count.
      double cpu0 = cpu_seconds();
      asio::steady_timer tick(ex);
      // 8000 / 4 = 2000 ticks of at least 1 ms, so the burst lasts two seconds or more.
      for (int sent = 0; sent < kBurst; sent += 4) {
        for (int k = 0; k < 4; ++k) (void)conn->send_datagram(Bytes(d));
        tick.expires_after(std::chrono::milliseconds(1));
        co_await tick.async_wait(asio::use_awaitable);
      }
      // Grace period for the last echoes before the count and CPU time are taken.
      tick.expires_after(std::chrono::milliseconds(200));
      co_await tick.async_wait(asio::use_awaitable);
      reading = false;
      burst_received = received;
      // Divided by datagrams sent, not echoes received: 0.4 s of CPU gives 0.4 / 8000 * 1e6 = 50
      // us.
      cpu_per_dgram_us = (cpu_seconds() - cpu0) / kBurst * 1e6;
      conn->close(0, "");
    }
  }, asio::detached);
  // Caps our measurements at 120 s even if a connect or read never completes.
  io.run_for(std::chrono::seconds(120));

  // The baseline runs after ours against the same peer, CA and counts, and prints connect_ms= and
  // rtt_us= for field to pick up.
  std::string base = run_command(fmt::format("python3 {}/bench/transport_aioquic_client.py {} {}/ca.pem {} {}",
                                             source_dir(), port, certdir, kConnects, kRtts));
  // Closing the child's stdin gives the peer end of input; waitpid then blocks until it exits.
  close(in[1]);
  waitpid(pid, nullptr, 0);
  double ours_connect = median(connect_ms), ours_rtt = median(rtt_us);
  // A missing baseline value is 0, and the ratios below print 0 rather than dividing by it.
  double base_connect = field(base, "connect_ms"), base_rtt = field(base, "rtt_us");
  fmt::print("connect to open session: ours {:.2f} ms, aioquic client {:.2f} ms, ratio {:.2f}\n", ours_connect,
             base_connect, base_connect > 0 ? ours_connect / base_connect : 0);
  fmt::print("datagram round trip:     ours {:.1f} us, aioquic client {:.1f} us, ratio {:.2f}\n", ours_rtt, base_rtt,
             base_rtt > 0 ? ours_rtt / base_rtt : 0);
  fmt::print("CPU per datagram sent and received (client side): {:.2f} us ({} of {} echoes back)\n", cpu_per_dgram_us,
             burst_received, kBurst);
  std::filesystem::remove_all(certdir);
  return 0;
}

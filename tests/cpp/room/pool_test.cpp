// The connection pool's lifetime in memory: shutting down (or dropping) a pool
// ends every room it carries with a "closed" status, cancels what is in flight
// and leaves no thread or file descriptor behind.
#include "protocol/token.hpp"
#include "room/pool.hpp"
#include "room/room.hpp"
#include "transport/quic.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velk::room {
namespace {

using namespace std::chrono_literals;

std::size_t count_entries(const char* dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}
std::size_t thread_count() { return count_entries("/proc/self/task"); }
std::size_t fd_count() { return count_entries("/proc/self/fd"); }

// A TCP port that accepts connections (in the kernel's backlog) and never answers:
// a gateway that stalls.
struct StalledListener {
  int fd = -1;
  std::uint16_t port = 0;
  StalledListener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, 64), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~StalledListener() { ::close(fd); }
};

std::string unsigned_token(const std::string& claims) {
  return protocol::Token::sign(std::nullopt, protocol::SigningKey::none(), claims);
}

// What a room reported, in order.
struct Statuses {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<RoomStatus, std::string>> seen;

  Downstream downstream() {
    return Downstream([this](DownstreamMessage m) {
      if (auto* s = std::get_if<StatusMessage>(&m)) {
        std::lock_guard lk(mu);
        seen.emplace_back(s->status, s->message);
        cv.notify_all();
      }
    });
  }
  bool wait_for(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [&] { return seen.size() >= n; });
  }
};

struct Case {
  const char* name;
  bool through_gateway;  // else straight to an unreachable room server
  bool drop_instead;     // drop the last handle instead of calling shutdown()
};

TEST(ConnectionPool, ShutdownEndsRoomsAndLeavesNoThreadOrDescriptor) {
  StalledListener gateway;
  const std::string gateway_url = "http://127.0.0.1:" + std::to_string(gateway.port) + "/";
  const std::string via_gateway = unsigned_token(R"({"uid":"u","rid":["r"],"cid":"c","aud":"gateway"})");
  // Nothing listens on UDP port 9 of loopback: the handshake never completes.
  const std::string direct = unsigned_token(R"({"uid":"u","rid":["r"],"cid":"c","aud":"sfu","adr":"127.0.0.1:9"})");

  // A first lifecycle settles what the process keeps for good (GnuTLS, curl, logging).
  {
    auto pool = ConnectionPool::create();
    ASSERT_TRUE(pool);
    protocol::api::HelloRoom a, b;
    a.token = direct;
    b.token = via_gateway;
    Statuses sa, sb;
    auto ra = Room::create(pool.value(), std::nullopt, a, std::make_shared<NoFilter>(), sa.downstream());
    auto rb = Room::create(pool.value(), gateway_url, b, std::make_shared<NoFilter>(), sb.downstream());
    sa.wait_for(1, 2s);
    sb.wait_for(1, 2s);
    std::this_thread::sleep_for(150ms);
    pool.value()->shutdown();
  }
  const auto threads = thread_count();
  const auto fds = fd_count();

  const Case cases[] = {
      {"shutdown during a gateway exchange", true, false},
      {"shutdown during a QUIC handshake", false, false},
      {"last handle dropped during a gateway exchange", true, true},
      // (A session being opened holds its pool until the attempt ends.)
  };
  for (int round = 0; round < 3; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto created = ConnectionPool::create();
      ASSERT_TRUE(created);
      auto pool = std::move(created.value());
      protocol::api::HelloRoom hello;
      hello.token = c.through_gateway ? via_gateway : direct;
      Statuses st;
      auto room = Room::create(pool, c.through_gateway ? std::optional<std::string>(gateway_url) : std::nullopt, hello,
                               std::make_shared<NoFilter>(), st.downstream());
      ASSERT_TRUE(st.wait_for(1, 2s));
      std::this_thread::sleep_for(150ms);  // the exchange or the handshake is under way

      const auto t0 = std::chrono::steady_clock::now();
      if (c.drop_instead) {
        pool.reset();
      } else {
        pool->shutdown();
      }
      const auto took = std::chrono::steady_clock::now() - t0;
      EXPECT_LT(took, 2 * ConnectionPool::kShutdownGrace);
      // Cancelling is prompt: nobody waited for the grace.
      EXPECT_LT(took, ConnectionPool::kShutdownGrace);

      EXPECT_TRUE(room->is_closed());
      {
        std::lock_guard lk(st.mu);
        ASSERT_FALSE(st.seen.empty());
        EXPECT_EQ(st.seen.front(), std::make_pair(RoomStatus::Joining, std::string("initial connect")));
        EXPECT_EQ(st.seen.back().first, RoomStatus::Closed);
        EXPECT_EQ(st.seen.back().second, "connection pool has been shut down");
        EXPECT_EQ(std::count_if(st.seen.begin(), st.seen.end(), [](auto& s) { return s.first == RoomStatus::Closed; }), 1);
      }
      if (pool) {
        pool->shutdown();  // a second call returns at once
        EXPECT_TRUE(pool->is_shut_down());
      }
    }
  }
  EXPECT_EQ(thread_count(), threads);
  EXPECT_EQ(fd_count(), fds);
}

// Rooms and sockets the application still holds keep nothing of a pool that
// has shut down: its runtime (epoll, eventfd, timerfd), sockets and threads
// are gone when shutdown() returns, and the handles fail cleanly afterwards.
TEST(ConnectionPool, HandlesHeldPastShutdownKeepNoDescriptor) {
  const std::string direct = unsigned_token(R"({"uid":"u","rid":["r"],"cid":"c","aud":"sfu","adr":"127.0.0.1:9"})");
  struct Held {
    std::shared_ptr<Room> room;
    std::shared_ptr<Socket> reliable, unreliable;
  };
  auto lifecycle = [&](Statuses& st) {
    auto pool = ConnectionPool::create().value();
    protocol::api::HelloRoom hello;
    hello.token = direct;
    Held held;
    held.room = Room::create(pool, std::nullopt, hello, std::make_shared<NoFilter>(), st.downstream());
    EXPECT_TRUE(st.wait_for(1, 2s));
    held.reliable = held.room->create_reliable_socket(2, 1, 0, 0);
    held.unreliable = held.room->create_unreliable_socket(2, 2, 0, 0);
    EXPECT_TRUE(held.reliable && held.unreliable);
    // A writer task now waits for the session, and the QUIC handshake is under way.
    EXPECT_TRUE(held.reliable->send(transport::Bytes::from("queued")));
    std::this_thread::sleep_for(150ms);
    pool->shutdown();
    return std::make_pair(pool, held);
  };
  {
    Statuses st;
    lifecycle(st);  // what the process keeps for good (GnuTLS, logging)
  }
  const auto threads = thread_count();
  const auto fds = fd_count();
  std::vector<std::pair<std::shared_ptr<ConnectionPool>, Held>> kept;
  std::vector<std::unique_ptr<Statuses>> statuses;
  for (int i = 0; i < 5; ++i) {
    statuses.push_back(std::make_unique<Statuses>());
    kept.push_back(lifecycle(*statuses.back()));
    EXPECT_EQ(fd_count(), fds) << "lifecycle " << i;
    EXPECT_EQ(thread_count(), threads) << "lifecycle " << i;
  }
  for (auto& [pool, held] : kept) {
    EXPECT_TRUE(held.room->is_closed());
    for (auto* s : {held.reliable.get(), held.unreliable.get()}) {
      auto r = s->send(transport::Bytes::from("late"));
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), "socket closed");
    }
    held.room->close();
    held.room->send_datagram(transport::Bytes::from("x"));
  }
  kept.clear();  // released long after their runtime: nothing reaches it
  EXPECT_EQ(fd_count(), fds);
}

TEST(ConnectionPool, RoomCreatedAfterShutdownIsClosedAtOnce) {
  auto pool = ConnectionPool::create().value();
  pool->shutdown();
  Statuses st;
  protocol::api::HelloRoom hello;
  hello.token = unsigned_token(R"({"uid":"u","rid":["r"],"cid":"c","aud":"sfu","adr":"127.0.0.1:9"})");
  auto room = Room::create(pool, std::nullopt, hello, std::make_shared<NoFilter>(), st.downstream());
  EXPECT_TRUE(room->is_closed());
  std::lock_guard lk(st.mu);
  ASSERT_EQ(st.seen.size(), 1u);
  EXPECT_EQ(st.seen[0].first, RoomStatus::Closed);
  EXPECT_EQ(st.seen[0].second, "connection pool has been shut down");
}

bool failing_random(std::uint8_t*, std::size_t) { return false; }

TEST(ConnectionPool, FailingRandomSourceFailsTheConnectionAttempt) {
  auto pool = ConnectionPool::create().value();
  transport::set_random_source(failing_random);
  Statuses st;
  protocol::api::HelloRoom hello;
  hello.token = unsigned_token(R"({"uid":"u","rid":["r"],"cid":"c","aud":"sfu","adr":"127.0.0.1:9"})");
  auto room = Room::create(pool, std::nullopt, hello, std::make_shared<NoFilter>(), st.downstream());
  // "initial connect", then the failed attempt.
  const bool reported = st.wait_for(2, 3s);
  transport::set_random_source(nullptr);
  ASSERT_TRUE(reported);
  {
    std::lock_guard lk(st.mu);
    EXPECT_EQ(st.seen[1].first, RoomStatus::Joining);
    EXPECT_NE(st.seen[1].second.find("unable to source randomness"), std::string::npos) << st.seen[1].second;
  }
  pool->shutdown();
}

}  // namespace
}  // namespace velk::room

// How many connection set-ups one pool runs at once, and how attempts to the
// same address share the outcome of the one that is trying it.
//
// A set-up is everything a room does before it has a session: opening a QUIC
// connection, the WebTransport session and the room stream to a room server,
// or a gateway exchange. Each holds sockets, TLS state and (for the gateway) a
// thread while it runs, so a pool runs at most `limit` of them at once; the
// others wait their turn in arrival order, costing only their place in the
// queue. A waiting set-up is not timed: its time limits start when it runs.
//
// An address that no set-up has reached yet is tried by one set-up at a time
// (its probe). Set-ups for that address that arrive meanwhile wait for the
// probe's outcome instead of trying too:
// - it reached the server: they all go ahead (each still opens its own
//   connection), and further set-ups to the address wait for no probe until
//   one of them finds nothing answering (or, with none under way, for
//   kProvenFor after the last answer);
// - nothing answered (no route, no listener, a time-out, a failed TLS
//   handshake): they end at once with the probe's failure, as if they had
//   tried themselves;
// - the probe was given up (its room closed): the next waiter probes.
//
// Thread-safe; callbacks run outside the gate's lock.
#pragma once

#include "util/result.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velk::room {

class SetupGate : public std::enable_shared_from_this<SetupGate> {
 public:
  // Set-ups one pool runs at once.
  static constexpr std::size_t kDefaultLimit = 32;

  static std::shared_ptr<SetupGate> create(std::size_t limit = kDefaultLimit) {
    return std::shared_ptr<SetupGate>(new SetupGate(limit ? limit : 1));
  }

  // The right to run one set-up. Releasing it (destruction) lets the next
  // waiter run; what it reports decides what waiters for its address do.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& o) noexcept : gate_(std::move(o.gate_)), id_(o.id_) {}
    Ticket& operator=(Ticket&& o) noexcept;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() { release(); }

    // The server answered: the address works. Waiters for it go ahead now.
    void reached();
    // The same as a callable that outlives the ticket (a no-op once it is released).
    std::function<void()> reached_callback() const;
    // Nothing answered: waiters for this address end with `message` when the
    // ticket is released. Ignored once reached() was reported.
    void unreachable(std::string message);
    // Ends the set-up now (as the destructor does).
    void release();
    explicit operator bool() const { return static_cast<bool>(gate_); }

   private:
    friend class SetupGate;
    Ticket(std::shared_ptr<SetupGate> gate, std::uint64_t id) : gate_(std::move(gate)), id_(id) {}
    std::shared_ptr<SetupGate> gate_;
    std::uint64_t id_ = 0;
  };

  // Why a set-up does not run.
  struct Refusal {
    bool closed = false;  // the gate is closed (its pool shut down)
    std::string message;  // otherwise: the failure of the probe of its address
  };
  using Turn = Result<Ticket, Refusal>;

  // Asks for the turn of a set-up to `address`. `done` is called once with
  // the ticket or the refusal (at once, inside this call, when the answer is
  // known now; otherwise on the thread that releases a ticket), never under
  // the gate's lock; a ticket it drops is released. Returns the request's
  // number for withdraw(). A waiting request costs the gate one small record.
  std::uint64_t request(std::string address, std::function<void(Turn)> done);
  // Takes back a request not answered yet (nothing is called); a request
  // already answered, or an unknown number, is ignored.
  void withdraw(std::uint64_t id);

  // Refuses every later request(); requests waiting stay until they are
  // withdrawn, running set-ups until they end.
  void close();

  struct Counts {
    std::size_t running = 0;        // set-ups under way
    std::size_t queued = 0;         // waiting for a free place
    std::size_t behind_probe = 0;   // waiting for the probe of their address
    std::size_t peak_running = 0;   // most set-ups under way at once so far
    std::uint64_t shared_failures = 0;  // set-ups ended with the failure of a probe
  };
  Counts counts() const;
  std::size_t limit() const { return limit_; }

 private:
  explicit SetupGate(std::size_t limit) : limit_(limit) {}

  struct Waiter {
    std::string address;
    bool probe = false;  // runs as the probe of its address
    std::function<void(Turn)> done;
    std::list<std::uint64_t>* list = nullptr;  // queue_ or its address's behind_probe
    std::list<std::uint64_t>::iterator pos;
  };
  using Completions = std::vector<std::pair<std::function<void(Turn)>, Turn>>;
  struct Address {
    bool probing = false;  // a probe is queued or running
    bool proven = false;   // a set-up reached the server, and none failed since
    std::chrono::steady_clock::time_point proven_at{};
    std::size_t users = 0;  // waiters and tickets of this address
    std::list<std::uint64_t> behind_probe;
  };
  // How long an address that was reached goes on counting as working while no
  // set-up to it is under way.
  static constexpr std::chrono::seconds kProvenFor{30};
  struct Running {
    std::string address;
    bool probe = false;
    enum Outcome { None, Reached, Unreachable } outcome = None;
    std::string message;
  };

  // (All under mu_; what they complete runs after the lock is released.)
  void grant(std::uint64_t id, Completions& out);
  void pump(Completions& out);
  void enqueue(std::uint64_t id, std::list<std::uint64_t>& list, bool front = false);
  void unlist(Waiter& w);
  void finish_locked(std::uint64_t id, Completions& out);
  void release_behind_probe(Address& a);
  void drop_if_idle(std::map<std::string, Address>::iterator it);
  void finish(std::uint64_t id);
  void report(std::uint64_t id, Running::Outcome outcome, std::string message);
  static void run(Completions& out);

  const std::size_t limit_;
  mutable std::mutex mu_;
  bool closed_ = false;
  std::map<std::uint64_t, Waiter> waiters_;
  std::list<std::uint64_t> queue_;
  std::map<std::string, Address> addresses_;
  std::map<std::uint64_t, Running> running_;
  std::uint64_t next_ticket_ = 1;
  std::size_t peak_running_ = 0;
  std::uint64_t shared_failures_ = 0;
};

}  // namespace velk::room

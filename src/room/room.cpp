/*
 * Keeps one room's session with its room server alive: a Runner coroutine connects, serves the
 * session, reconnects when the ending error allows it, and at the end marks the room closed and
 * reports the status. Room's public methods reach the runner only through the shared RunnerQueue
 * and reach the live session only through the writer slot, so callers never wait on the network.
 * ConnectManager holds one connect phase's attempt state and steps between the pool's set-up gate,
 * opening a session to the room server and exchanging the token at a gateway. Each asynchronous
 * step pushes an event tagged with a generation, and the runner ignores events whose generation is
 * stale. The position helpers keep the room's own per-channel positions sorted and pick the
 * channels on which incoming media is heard.
 */
#include "room/room.hpp"

#include "protocol/datagram.hpp"
#include "protocol/ids.hpp"
#include "protocol/token.hpp"
#include "room/gateway.hpp"
#include "util/log.hpp"
#include "util/with_timeout.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <functional>
#include <thread>

namespace velk::room {

using protocol::api::HelloRoom;

// ---- positions ----------------------------------------------------------------

void normalise_positions(std::vector<protocol::Position>& positions) {
  // Sorting by channel and then dropping repeats leaves one entry per channel, in ascending order;
  // stable_sort keeps the earliest given entry for a repeated channel. record_positions relies on
  // this order for its binary search.
  std::stable_sort(positions.begin(), positions.end(),
                   [](const protocol::Position& a, const protocol::Position& b) { return a.channel < b.channel; });
  positions.erase(std::unique(positions.begin(), positions.end(),
                              [](const protocol::Position& a, const protocol::Position& b) { return a.channel == b.channel; }),
                  positions.end());
}

// Merges the positions just sent into the sorted list, one entry per channel. Example: stored
// channels {1, 3}; a non-origin position for channel 2 is inserted between them, and an origin
// position for channel 3 erases that entry.
void record_positions(std::vector<protocol::Position>& stored, const protocol::PositionList& sent) {
  for (const auto& p : sent) {
    auto it = std::lower_bound(stored.begin(), stored.end(), p.channel,
                               [](const protocol::Position& s, protocol::Channel c) { return s.channel < c; });
    const bool found = it != stored.end() && it->channel == p.channel;
    // A position with all three coordinates at zero counts as the origin; receive_mask treats a
    // missing channel as the origin, so erasing the entry here means the same as storing it.
    const bool origin = p.x.bits == 0 && p.y.bits == 0 && p.z.bits == 0;
    if (origin) {
      if (found) stored.erase(it);
    } else if (found) {
      *it = p;
    } else {
      stored.insert(it, p);
    }
  }
}

// For each of the sender's channels, the squared distance to the room's own position on that
// channel (the origin when none is stored) is compared with kLimit. Example: the sender is on
// channels 0 and 2 and only channel 2 is within 24; the mask is {2}. When no channel is within
// reach, the mask holds all the sender's channels instead of none.
protocol::ChannelMask receive_mask(const std::vector<protocol::Position>& own, const protocol::PositionList& sender) {
  // 1.5 square room units in the 4-fraction-bit fixed point.
  constexpr std::int32_t kLimit = 24;
  protocol::ChannelMask mask, all;
  for (const auto& p : sender) {
    all.set(p.channel);
    // A linear search; it does not depend on `own` being sorted.
    auto it = std::find_if(own.begin(), own.end(), [&](const protocol::Position& o) { return o.channel == p.channel; });
    const protocol::Position mine = it != own.end() ? *it : protocol::Position::origin(p.channel);
    if (p.squared_distance_to(mine).bits <= kLimit) mask.set(p.channel);
  }
  // Falling back to every channel means media from a sender who is not near on any channel is
  // still received rather than masked out entirely.
  return mask.empty() ? all : mask;
}

// ---- Room -----------------------------------------------------------------------

Room::Room(std::uint32_t id, std::optional<std::string> gateway, std::weak_ptr<ConnectionPool> pool, HelloRoom hello,
           std::shared_ptr<RpcFilter> filter, std::optional<Downstream> downstream,
           std::shared_ptr<crypto::CipherState> cipher)
    : id_(id),
      gateway_(std::move(gateway)),
      pool_(std::move(pool)),
      filter_(std::move(filter)),
      downstream_(std::move(downstream)),
      cipher_(std::move(cipher)),
      hello_(std::move(hello)),
      backoff_(TieredBackoff::Clock::now()) {
  // Sorted, one entry per channel, as record_positions in send_datagram expects.
  normalise_positions(hello_.positions);
}

// The runner holds the room only weakly but shares the queue, so this event is how a runner
// waiting on the queue learns that the room is gone.
Room::~Room() { queue_->push(AbandonedEvent{}); }

// Empty while no session writer is set: before the first join and after each session_reset.
std::optional<std::string> Room::server_address() const {
  auto w = session_writer();
  if (!w) return std::nullopt;
  return w->uri().text;
}

std::shared_ptr<SessionWriter> Room::session_writer() const { return writer_slot()->get(); }

void Room::set_session_writer(std::shared_ptr<SessionWriter> w) { writer_slot()->set(std::move(w)); }

void Room::session_reset() {
  // A fresh slot and an empty socket table: sockets of the old session fail
  // their sends from now on, and writer tasks still waiting for it end.
  std::shared_ptr<WriterSlot> old = std::make_shared<WriterSlot>();
  std::map<std::pair<SocketType, std::uint64_t>, std::shared_ptr<Socket>> sockets;
  {
    // Only the swaps happen under the lock; abandoning the old slot and destroying the old sockets
    // happen after it is released.
    std::lock_guard lk(session_mu_);
    old.swap(slot_);
    sockets.swap(sockets_);
  }
  old->abandon();
}

// Messages to a closed room are dropped without error.
void Room::send(RoomMessage message) {
  if (is_closed()) return;
  queue_->push(std::move(message));
}

// Returns true only for the caller that first set closed_; both the runner's end and the forced
// close in create use this so that only one of them emits the Closed status. The queue close and
// slot abandon run on every call.
bool Room::mark_closed() {
  const bool first = !closed_.exchange(true, std::memory_order_acq_rel);
  queue_->close();
  writer_slot()->abandon();
  return first;
}

// The backoff state is read under its own lock, once per attempt by connect_phase.
std::chrono::nanoseconds Room::next_delay() {
  std::lock_guard lk(backoff_mu_);
  return backoff_.get_delay();
}

// An unreadable datagram is either refused with an error or just counted, as refuse_unreadable
// decides. A readable one is sealed with the current session id (a default id when no session is
// up), its media positions are recorded into the hello, and a missing writer or a failed send is
// only counted: the call still reports success.
Result<void, DatagramError> Room::send_datagram(protocol::ByteView datagram) {
  auto read = OutgoingDatagram::read(datagram);
  if (!read) {
    if (auto refused = refuse_unreadable(cipher_.get())) return Err(std::move(*refused));
    refused_datagrams_.fetch_add(1, std::memory_order_relaxed);
    return {};
  }
  auto w = session_writer();
  auto sealed = seal_datagram(*read, w ? w->session() : transport::SessionId{}, own_peer_id(), cipher_.get());
  if (!sealed) return Err(std::move(sealed.error()));
  if (const auto* media = read->media()) {
    std::lock_guard lk(state_mu_);
    // Positions are recorded once sealing succeeds, before the send, so they are stored even when
    // no session takes the datagram.
    record_positions(hello_.positions, media->positions);
  }
  if (!w || !w->send_datagram(sealed.value())) refused_datagrams_.fetch_add(1, std::memory_order_relaxed);
  return {};
}

// ---- the runner -------------------------------------------------------------------

namespace {

// Runs blocking work on a thread of the pool and resumes on the runtime; a pool
// that is shut down runs nothing and yields `refused`.
// (Named locals only: GCC 12 mishandles temporaries inside co_await expressions.)
// The pool is held only while the work is handed over, so that dropping it
// during the work shuts it down (and aborts the work).
template <class T>
asio::awaitable<T> run_blocking(std::weak_ptr<ConnectionPool> pool, std::function<T(const std::atomic<bool>&)> f,
                                T refused) {
  // Exactly one of two paths posts the completion to the coroutine's executor: the pool's thread
  // after running the work, or this initiation at once with `refused` when the pool is gone or
  // will not start the work.
  auto ex = co_await asio::this_coro::executor;
  auto initiation = [ex, pool = std::move(pool), f = std::move(f), refused = std::move(refused)](auto handler) mutable {
    // The handler and the result are kept behind shared pointers so the lambdas carrying them can
    // be copied.
    auto h = std::make_shared<decltype(handler)>(std::move(handler));
    auto p = pool.lock();
    const bool started = p && p->run_blocking([ex, f = std::move(f), h](const std::atomic<bool>& abort) {
      auto r = std::make_shared<T>(f(abort));
      asio::post(ex, [h, r] { std::move(*h)(std::move(*r)); });
    });
    if (!started) asio::post(ex, [h, r = std::make_shared<T>(std::move(refused))] { std::move(*h)(std::move(*r)); });
  };
  T result = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(std::move(initiation),
                                                                                    asio::use_awaitable);
  co_return result;
}

// Reads the TLS relaxations from the "__internal" object of the hello parameters. A missing flag
// keeps its default, but a flag that is not a boolean rejects the whole object:
// {"allow_invalid_certificates": "yes"} gives nullopt, so neither flag is honoured.
std::optional<transport::ConnectOptions> read_connect_options(const protocol::api::Parameters& parameters) {
  auto it = parameters.find("__internal");
  if (it == parameters.end() || !it->second.is_object()) return std::nullopt;
  transport::ConnectOptions o;
  const auto& j = it->second;
  auto flag = [&](const char* name, bool& out) {
    auto f = j.find(name);
    if (f == j.end()) return true;
    if (!f->is_boolean()) return false;
    out = f->get<bool>();
    return true;
  };
  if (!flag("allow_invalid_certificates", o.allow_invalid_certificates)) return std::nullopt;
  if (!flag("allow_invalid_hostnames", o.allow_invalid_hostnames)) return std::nullopt;
  return o;
}

// Why the set-up gate let an attempt go no further: the failure of the attempt
// that tried the same address, or the pool's shutdown.
std::string refusal_text(const SetupGate::Refusal& r) {
  return r.closed ? ConnectionPoolError{ConnectionPoolError::Closed, {}}.text() : r.message;
}

// One connect phase's attempts: where to go, and the counters of the give-up rules.
//
// A room whose attempt waits for its turn at the pool's set-up gate keeps only
// the small frame of run() and the gate's; the work of an attempt (the hello,
// the session being opened, the gateway exchange) lives in frames of its own
// that exist only while it runs.
class ConnectManager {
 public:
  // Connect options are read once, when the phase starts; if the room is already gone they stay
  // empty.
  ConnectManager(std::weak_ptr<Room> room, std::optional<std::string> gateway, Bytes user_data)
      : room_(std::move(room)), gateway_(std::move(gateway)), user_data_(std::move(user_data)) {
    if (auto r = room_.lock()) options_ = r->with_hello([](HelloRoom& h) { return read_connect_options(h.parameters); });
  }

  using RunResult = Result<Session, ConnectFailure>;
  struct Setup {
    std::shared_ptr<SetupGate> gate;
    std::string address;
  };

  // An attempt cycle, in steps driven by the runner: begin() counts it and
  // reads the room's token; next_setup() says whose turn to wait for (the room
  // server or the gateway); with the turn, open_session() or exchange_token()
  // runs; after an exchange, next_setup() again. A room waiting for its turn
  // holds no frame of these.
  std::optional<ConnectFailure> begin() {
    // runs_ counts attempt cycles; it and hard_failures_ go into every ConnectFailure this manager
    // builds.
    ++runs_;
    return read_token();
  }
  Result<Setup, ConnectFailure> next_setup() {
    // Dereferences claims_, so it must follow a begin() that succeeded.
    to_sfu_ = should_contact_sfu(sfu_attempts_, *claims_);
    return next_setup(to_sfu_);
  }
  bool to_sfu() const { return to_sfu_; }
  // A refusal at the gate does not count as a hard failure.
  ConnectFailure refused(const SetupGate::Refusal& r) const { return {refusal_text(r), runs_, hard_failures_}; }

  // Reads the room's token into claims_.
  std::optional<ConnectFailure> read_token() {
    auto logger = log::get("room");
    std::string token_text;
    {
      auto room = room_.lock();
      if (!room) return failure_hard("closed");
      token_text = room->with_hello([](HelloRoom& h) { return h.token; });
    }
    // The token is parsed with verification skipped; only its claims are used here.
    auto token = protocol::Token::parse(token_text, protocol::Verify(protocol::Verify::Skip{}));
    if (!token) return failure_hard("invalid initial token: " + token.error().message());
    // The warnings are logged on every attempt cycle, since read_token runs in each begin().
    if (options_ && options_->allow_invalid_certificates)
      logger->warn("TLS certificate validation disabled; ensure you trust the server certificate");
    if (options_ && options_->allow_invalid_hostnames)
      logger->warn("TLS hostname validation disabled; ensure you trust the server name/endpoint");
    claims_ = std::move(token.value().claims);
    return std::nullopt;
  }

  ConnectionKey sfu_key() const {
    // Requires claims_ with a cid and a uri; both TLS relaxations are part of the key.
    return ConnectionKey{*claims_->cid, *claims_->uri(), options_ && options_->allow_invalid_certificates,
                         options_ && options_->allow_invalid_hostnames};
  }

  // The gate and the address the next attempt waits for.
  Result<Setup, ConnectFailure> next_setup(bool to_sfu) {
    auto logger = log::get("room");
    std::string address;
    if (to_sfu) {
      // Counted before the attempt is made; reset to zero after a successful open and after each
      // gateway exchange.
      ++sfu_attempts_;
      logger->debug("connecting to sfu; attempt: {}", sfu_attempts_);
      address = ConnectionPool::setup_address(sfu_key());
    } else {
      // The gateway route needs a configured gateway and a token whose audience admits the
      // gateway; otherwise the cycle fails hard.
      if (!gateway_ || !claims_->is_in_audience(protocol::Audience::Gateway, true))
        return Err(*failure_hard("token got rejected"));
      logger->debug("connecting to gateway for authorization");
      // The gateway address is queued at the same set-up gate as room-server addresses, so
      // attempts to the same gateway wait their turn and share its refusal.
      address = "gateway " + *gateway_;
    }
    auto room = room_.lock();
    auto pool = room ? room->pool().lock() : nullptr;
    if (!pool) {
      // (The gateway exchange reports a pool that is gone as its own failure.)
      if (to_sfu) return Err(*failure_hard("closed"));
      // Through gateway_failure this counts as hard only if the Connection error says so.
      return Err(ConnectFailure{gateway_failure(closed_pool()), runs_, hard_failures_});
    }
    return Setup{pool->setup_gate(), std::move(address)};
  }

  static GatewayError closed_pool() {
    return GatewayError{GatewayError::Connection, ConnectionPoolError{ConnectionPoolError::Closed, {}}.text()};
  }
  // Turns a gateway error into the failure text, counting it as hard when the error is.
  std::string gateway_failure(const GatewayError& e) {
    if (e.is_hard()) ++hard_failures_;
    return e.text();
  }

 public:
  asio::awaitable<RunResult> open_session(SetupGate::Ticket ticket) {
    std::shared_ptr<ConnectionPool> pool;
    HelloRoom hello;
    {
      auto room = room_.lock();
      if (room) pool = room->pool().lock();
      // Without a pool there is nothing to open; `room` is non-null whenever the pool was found,
      // so hello_copy is safe to reach.
      if (!pool) co_return failed_hard("closed");
      hello = room->hello_copy();
    }
    // The connect options stay local and are not sent; the user data is replaced by the bytes
    // filtered once for this phase.
    hello.parameters.erase("__internal");
    hello.user_data = protocol::api::UserData::bytes(user_data_);
    auto r = co_await util::with_timeout(pool->open_session(sfu_key(), std::move(hello), ticket.reached_callback()),
                                         std::chrono::seconds(5));
    if (!r) {
      // (Cut short by the room's end, the attempt says nothing about the server.)
      auto cs = co_await asio::this_coro::cancellation_state;
      // Only a timeout that was not caused by cancellation marks the address unreachable at the
      // gate.
      if (cs.cancelled() == asio::cancellation_type::none) ticket.unreachable("connect timeout");
      co_return failed("connect timeout");
    }
    auto& opened = *r;
    if (!opened) {
      // Only a failure to connect marks the address unreachable; a rejected open-room counts as a
      // hard failure instead.
      if (opened.error().kind == ConnectionPoolError::Connect) ticket.unreachable(opened.error().text());
      if (opened.error().kind == ConnectionPoolError::OpenRoomRejected) ++hard_failures_;
      co_return failed(opened.error().text());
    }
    // A session was opened, so all counters start over.
    runs_ = sfu_attempts_ = hard_failures_ = 0;
    co_return RunResult(std::move(opened.value()));
  }

  // A failure, or nothing when claims_ now holds the gateway's token's claims.
  asio::awaitable<std::optional<ConnectFailure>> exchange_token(SetupGate::Ticket ticket) {
    auto logger = log::get("room");
    using GR = Result<std::string, GatewayError>;
    std::string token_text;
    std::weak_ptr<ConnectionPool> pool;
    {
      auto room = room_.lock();
      if (!room) co_return failure_hard("closed");
      token_text = room->with_hello([](HelloRoom& h) { return h.token; });
      pool = room->pool();
    }
    std::function<GR(const std::atomic<bool>&)> exchange = [url = *gateway_, token_text](const std::atomic<bool>& abort) {
      return Gateway(url).request_token(token_text, std::chrono::seconds(10), &abort);
    };
    GR answer = co_await run_blocking<GR>(std::move(pool), std::move(exchange), GR(Err(closed_pool())));
    // Any answer other than a Connection error shows the gateway was reached.
    if (answer || answer.error().kind != GatewayError::Connection) {
      ticket.reached();
    } else {
      ticket.unreachable(answer.error().text());
    }
    // The gate's turn is given up before the answer is handled, whatever it was.
    ticket.release();
    if (!answer) co_return ConnectFailure{gateway_failure(answer.error()), runs_, hard_failures_};
    // The token is a credential: only its claims part goes to the log.
    logger->debug("received token from gateway; {}", "<redacted>");
    {
      auto room = room_.lock();
      if (!room) co_return failure_hard("closed");
      // The new token replaces the one in the room's hello, so later cycles and reconnects send
      // it.
      room->with_hello([&](HelloRoom& h) { h.token = answer.value(); });
      token_text = room->with_hello([](HelloRoom& h) { return h.token; });
    }
    // The room server is tried afresh with the new token.
    sfu_attempts_ = 0;
    auto fresh = protocol::Token::parse(token_text, protocol::Verify(protocol::Verify::Skip{}));
    if (!fresh) co_return failure_hard("gateway returned invalid token: " + fresh.error().message());
    logger->debug("received updated token from gateway for {}",
                  fresh.value().claims.adr ? "Some(\"" + *fresh.value().claims.adr + "\")" : std::string("None"));
    // A token similar to the current one would not change the outcome, so the cycle fails without
    // counting as hard.
    if (claims_->is_similar(fresh.value().claims)) co_return ConnectFailure{"received similar token", runs_, hard_failures_};
    claims_ = std::move(fresh.value().claims);
    co_return std::nullopt;
  }

 private:

  // failed leaves hard_failures_ as it is; failure_hard increments it first, so the returned
  // failure already includes this one.
  RunResult failed(std::string message) { return Err(ConnectFailure{std::move(message), runs_, hard_failures_}); }
  RunResult failed_hard(std::string message) { return Err(*failure_hard(std::move(message))); }
  std::optional<ConnectFailure> failure_hard(std::string message) {
    ++hard_failures_;
    return ConnectFailure{std::move(message), runs_, hard_failures_};
  }

  std::weak_ptr<Room> room_;
  std::optional<std::string> gateway_;
  Bytes user_data_;
  std::optional<transport::ConnectOptions> options_;
  std::optional<protocol::Claims> claims_;
  bool to_sfu_ = false;
  // runs_ counts cycles, sfu_attempts_ counts room-server attempts since the last reset, and
  // hard_failures_ counts failures judged hard.
  std::uint64_t runs_ = 0, sfu_attempts_ = 0, hard_failures_ = 0;
};

// Used for sessions nobody will serve: results of stale attempts and sessions opened after the
// room is gone.
void close_session(const Session& s) {
  if (s.reader.connection) s.reader.connection->close(0, "");
}

// One runner per room, started by create. connect_phase and work both pop the room's queue;
// generation is incremented for each attempt and each session, so events from earlier ones are
// recognised and ignored.
struct Runner : std::enable_shared_from_this<Runner> {
  std::weak_ptr<Room> room;
  std::shared_ptr<RunnerQueue> queue;
  std::shared_ptr<RoomFilter> filter;
  std::uint64_t generation = 0;
  // Shared with the attempt's completion handler: the signal must outlive every operation of the
  // attempt it is bound to, even after a newer attempt replaced it here.
  std::shared_ptr<asio::cancellation_signal> attempt_cancel;
  // The delay before the next attempt, and the attempt's request at the set-up gate.
  std::shared_ptr<asio::steady_timer> delay_timer;
  // turn_request is zero when no request is outstanding at turn_gate.
  std::weak_ptr<SetupGate> turn_gate;
  std::uint64_t turn_request = 0;
  // Registration with the pool, which waits for this runner when it shuts down.
  std::shared_ptr<void> guard;

  void emit_status(RoomStatus status, std::string message) {
    auto r = room.lock();
    if (r && r->downstream()) r->downstream()->emit_room_status(r, status, std::move(message));
  }

  // Stops whatever the current attempt is doing: the running step is cancelled, a cancelled delay
  // timer pushes nothing because its handler sees an error, and a pending gate request is
  // withdrawn.
  void cancel_attempt() {
    if (attempt_cancel) attempt_cancel->emit(asio::cancellation_type::all);
    if (delay_timer) delay_timer->cancel();
    if (auto g = turn_gate.lock(); g && turn_request) g->withdraw(turn_request);
    turn_request = 0;
  }

  // Asks the pool's set-up gate for the next step's turn; the answer comes as a TurnEvent.
  std::optional<ConnectFailure> request_turn(ConnectManager& manager, std::uint64_t gen) {
    // A failure here (no gateway route, or the pool gone) ends the cycle without asking the gate.
    auto setup = manager.next_setup();
    if (!setup) return std::move(setup.error());
    turn_gate = setup->gate;
    // The callback captures gen, so a turn answered after a newer attempt started arrives as a
    // stale TurnEvent.
    turn_request = setup->gate->request(std::move(setup->address), [q = queue, gen](SetupGate::Turn t) {
      q->push(TurnEvent{gen, std::make_shared<SetupGate::Turn>(std::move(t))});
    });
    return std::nullopt;
  }

  // The step that runs in a turn; what comes of it goes to the runner's queue.
  static asio::awaitable<void> execute(std::shared_ptr<ConnectManager> manager, SetupGate::Ticket ticket,
                                       std::uint64_t gen, std::shared_ptr<RunnerQueue> queue) {
    using RunResult = ConnectManager::RunResult;
    // A room-server step ends the attempt with ConnectDoneEvent either way; a gateway step that
    // succeeds pushes NextSetupEvent so the runner asks for the room-server turn with the fresh
    // claims.
    if (manager->to_sfu()) {
      auto r = co_await manager->open_session(std::move(ticket));
      queue->push(ConnectDoneEvent{gen, std::make_shared<RunResult>(std::move(r))});
      co_return;
    }
    auto failure = co_await manager->exchange_token(std::move(ticket));
    if (failure) {
      queue->push(ConnectDoneEvent{gen, std::make_shared<RunResult>(Err(std::move(*failure)))});
    } else {
      queue->push(NextSetupEvent{gen});
    }
  }

  // One connect phase: attempts repeat, each after the backoff delay, until a session opens,
  // should_give_up ends the phase, or a close, abandon or pool-shutdown event arrives.
  asio::awaitable<Result<Session, RoomError>> connect_phase(bool initial) {
    using R = Result<Session, RoomError>;
    std::shared_ptr<ConnectManager> manager;
    {
      auto r = room.lock();
      if (!r) co_return R(Err(RoomError{RoomError::Abandoned, {}}));
      auto filtered = r->with_hello([&](HelloRoom& h) {
        // Channel-mask entries with a key other than 0 are removed from the room's own hello.
        std::erase_if(h.channel_masks, [](const protocol::api::ChannelMaskEntry& e) { return e.first != 0; });
        // User data is filtered once per phase; a filter error ends the phase.
        return filter_user_data(*r->filter(), h.user_data);
      });
      if (!filtered) co_return R(Err(filtered.error()));
      manager = std::make_shared<ConnectManager>(room, r->gateway(), std::move(filtered.value()));
    }
    auto ex = co_await asio::this_coro::executor;
    // Created on first use and reused by every later phase.
    if (!delay_timer) delay_timer = std::make_shared<asio::steady_timer>(ex);
    for (;;) {
      std::chrono::nanoseconds delay{0};
      {
        auto r = room.lock();
        if (!r) co_return R(Err(RoomError{RoomError::Abandoned, {}}));
        delay = r->next_delay();
      }
      // A zero delay still goes through the queue, so both paths start the attempt from the same
      // DelayDoneEvent handling.
      const auto gen = ++generation;
      if (delay.count() > 0) {
        delay_timer->expires_after(delay);
        delay_timer->async_wait([q = queue, gen](std::error_code ec) {
          if (!ec) q->push(DelayDoneEvent{gen});
        });
      } else {
        queue->push(DelayDoneEvent{gen});
      }
      // Events are handled until a failure that does not give up ends this attempt; the outer loop
      // then schedules the next one with a new delay and generation.
      for (bool again = true; again;) {
        auto ev = co_await queue->async_pop(asio::use_awaitable);
        if (!ev) co_return R(Err(RoomError{RoomError::Abandoned, {}}));
        if (auto* m = std::get_if<RoomMessage>(&*ev)) {
          if (m->kind == RoomMessage::Close) {
            cancel_attempt();
            co_return R(Err(RoomError{RoomError::Requested, {}}));
          }
          continue;  // commands sent while not connected are lost
        }
        if (std::holds_alternative<AbandonedEvent>(*ev)) {
          cancel_attempt();
          co_return R(Err(RoomError{RoomError::Abandoned, {}}));
        }
        if (std::holds_alternative<PoolShutdownEvent>(*ev)) {
          cancel_attempt();
          co_return R(Err(RoomError{RoomError::PoolShutdown, {}}));
        }
        std::optional<ConnectFailure> failure;
        if (auto* d = std::get_if<DelayDoneEvent>(&*ev)) {
          if (d->generation != gen) continue;
          failure = manager->begin();
          if (!failure) failure = request_turn(*manager, gen);
        } else if (auto* n = std::get_if<NextSetupEvent>(&*ev)) {
          if (n->generation != gen) continue;
          failure = request_turn(*manager, gen);
        } else if (auto* t = std::get_if<TurnEvent>(&*ev)) {
          if (t->generation != gen) continue;  // (a ticket it holds is released with it)
          // The gate has answered, so there is nothing left to withdraw.
          turn_request = 0;
          auto& turn = *t->turn;
          if (!turn) {
            failure = manager->refused(turn.error());
          } else {
            // A new signal per attempt; the completion handler holds it so it outlives the step
            // even after a newer attempt replaces it here.
            attempt_cancel = std::make_shared<asio::cancellation_signal>();
            asio::co_spawn(ex, execute(manager, std::move(turn.value()), gen, queue),
                           asio::bind_cancellation_slot(attempt_cancel->slot(),
                                                        [keep = attempt_cancel](std::exception_ptr) {}));
          }
        } else if (auto* done = std::get_if<ConnectDoneEvent>(&*ev)) {
          if (done->generation != gen) {
            // A session opened by a stale attempt is closed rather than left open.
            if (*done->result) close_session(done->result->value());
            continue;
          }
          if (*done->result) co_return R(std::move(done->result->value()));
          failure = done->result->error();
        }
        if (!failure) continue;
        if (should_give_up(initial, *failure)) co_return R(Err(RoomError{RoomError::Connect, failure->message}));
        // The failure is reported as a Joining status and the next attempt follows.
        emit_status(RoomStatus::Joining, failure->message);
        again = false;
      }
    }
  }

  // Decodes frames from the bytes already buffered when the session opened and then from reads of
  // the stream. A frame decode error or a value decode error other than Elements ends the session;
  // a frame that decodes but whose elements fail is dropped and counted. Values the filter turns
  // into text go downstream, the rest are dropped.
  static asio::awaitable<void> read_rpcs(std::weak_ptr<Room> room, std::shared_ptr<RoomFilter> filter,
                                         transport::RecvStream stream, protocol::StreamBuffer buffer,
                                         std::uint64_t gen, std::shared_ptr<RunnerQueue> queue) {
    protocol::MsgPackBytesDecoder decoder;
    for (;;) {
      for (;;) {
        auto frame = decoder.decode(buffer);
        if (!frame) {
          queue->push(SessionEndedEvent{gen, RoomError{RoomError::Decode, frame.error().message}});
          co_return;
        }
        // No whole frame is buffered yet: read more.
        if (!frame.value()) break;
        auto value = protocol::unpack_value(*frame.value(), protocol::kDefaultMaxDepth);
        if (!value && value.error().kind == protocol::DecodeError::Kind::Elements) {
          filter->count_dropped(value.error().message);  // framed whole: the session goes on
          continue;
        }
        if (!value) {
          queue->push(SessionEndedEvent{gen, RoomError{RoomError::Decode, value.error().message}});
          co_return;
        }
        auto text = filter->filter_incoming(value.value().get());
        if (!text) continue;
        auto r = room.lock();
        if (r && r->downstream()) r->downstream()->emit(RpcMessage{r, std::move(*text)});
      }
      // Reads at most 65536 bytes at a time; an error or the end of the stream ends the session as
      // ConnectionLost.
      auto chunk = co_await stream.read_chunk(65536);
      if (!chunk || !chunk.value()) {
        queue->push(SessionEndedEvent{gen, RoomError{RoomError::ConnectionLost, {}}});
        co_return;
      }
      const auto& b = *chunk.value();
      buffer.append(protocol::ByteView(b.data(), b.size()));
    }
  }

  static void handle_datagram(Room& room, const std::shared_ptr<Room>& shared, transport::SessionId session,
                              const transport::Bytes& d) {
    // Datagrams that do not read (or decrypt) are dropped and counted; the session goes on.
    auto opened = open_datagram(d, session, room.cipher());
    if (!opened) {
      room.count_dropped_datagram();
      log::get("room")->debug("dropped datagram because {}", opened.error().reason);
      return;
    }
    const auto& dg = opened.value().datagram;  // (its views point into `d`)
    const auto& header = dg.header;
    const auto* media = header.media_header();
    if (header.type == protocol::DatagramType::Socket) {
      const auto& payload = dg.payload;
      // The payload view points into `d`, so its offset is the pointer difference; an empty
      // payload takes offset d.size(), giving an empty slice at the end.
      const auto offset = payload.empty() ? d.size() : static_cast<std::size_t>(payload.data() - d.data());
      on_socket_datagram(shared, header.socket.address, header.socket.priority, header.socket.label,
                         d.slice(offset, payload.size()));
      return;
    }
    if (!media) return;  // unknown kinds without a media header
    if (!room.downstream()) return;
    // Only audio carries an ssrc; other media use source 0.
    const std::uint32_t source = header.type == protocol::DatagramType::Audio ? dg.audio.ssrc_id : 0;
    // The mask is computed under the hello's access, from the room's own positions and the
    // sender's.
    const auto mask = room.with_hello([&](HelloRoom& h) { return receive_mask(h.positions, media->positions); });
    room.downstream()->emit_media(shared, media->peer_id, source, mask, std::move(opened.value().bytes));
  }

  static asio::awaitable<void> read_datagrams(std::weak_ptr<Room> room, std::shared_ptr<transport::Connection> conn,
                                              transport::SessionId session, std::uint64_t gen,
                                              std::shared_ptr<RunnerQueue> queue) {
    for (;;) {
      auto d = co_await conn->read_datagram();
      // A failed read ends the session as ConnectionLost; the room being gone ends this reader
      // without an event.
      if (!d) {
        queue->push(SessionEndedEvent{gen, RoomError{RoomError::ConnectionLost, {}}});
        co_return;
      }
      auto r = room.lock();
      if (!r) co_return;
      handle_datagram(*r, r, session, d.value());
    }
  }

  static asio::awaitable<void> accept_uni_streams(std::weak_ptr<Room> room, std::shared_ptr<transport::Connection> conn) {
    transport::UniStreamAcceptor acceptor(conn);
    for (;;) {
      auto s = co_await acceptor.next();
      if (!s) co_return;
      // Stops without an event; the runner learns of the room's end from its own queue.
      if (room.expired()) co_return;  // the runner sees the room abandoned
      on_new_uni_stream(room, std::move(*s));
    }
  }

  // Serves one session: three detached readers feed the queue while this loop sends calls and
  // user-data updates, until the session ends or the room closes.
  asio::awaitable<RoomError> work(Session session) {
    auto logger = log::get("room");
    auto ex = co_await asio::this_coro::executor;
    // The new generation also makes every event of the finished connect phase stale.
    const auto gen = ++generation;
    auto writer = session.writer;
    auto conn = session.reader.connection;
    asio::co_spawn(ex, read_rpcs(room, filter, std::move(session.reader.rpc), std::move(session.reader.buffered), gen, queue),
                   asio::detached);
    asio::co_spawn(ex, read_datagrams(room, conn, session.reader.session, gen, queue), asio::detached);
    asio::co_spawn(ex, accept_uni_streams(room, conn), asio::detached);
    for (;;) {
      auto ev = co_await queue->async_pop(asio::use_awaitable);
      if (!ev) co_return RoomError{RoomError::Abandoned, {}};
      if (std::holds_alternative<AbandonedEvent>(*ev)) co_return RoomError{RoomError::Abandoned, {}};
      if (std::holds_alternative<PoolShutdownEvent>(*ev)) co_return RoomError{RoomError::PoolShutdown, {}};
      if (auto* ended = std::get_if<SessionEndedEvent>(&*ev)) {
        // Only the end of this session counts; ends of earlier sessions are skipped.
        if (ended->generation == gen) co_return ended->error;
        continue;
      }
      if (auto* done = std::get_if<ConnectDoneEvent>(&*ev)) {
        if (*done->result) close_session(done->result->value());
        continue;
      }
      if (!std::holds_alternative<RoomMessage>(*ev)) continue;  // steps of an attempt that is over
      auto& m = std::get<RoomMessage>(*ev);
      if (m.kind == RoomMessage::Close) co_return RoomError{RoomError::Requested, {}};
      std::optional<protocol::api::Call> call;
      // Any kind other than Close and Rpc re-sends the room's user data, filtered again, as a
      // ChangeSelf call.
      if (m.kind == RoomMessage::Rpc) {
        auto parsed = protocol::api::Call::from_json_text(m.text);
        if (!parsed) {
          // A caller's malformed command is its own failure: it is dropped, the session goes on.
          logger->warn("dropped call because {}", parsed.error().message);
          continue;
        }
        auto filtered = filter->filter_outgoing(std::move(parsed.value()));
        if (!filtered) {
          logger->warn("dropped call because {}", filtered.error().text);
          continue;
        }
        logger->debug("sending rpc {}", filtered.value().to_json().dump());
        call = std::move(filtered.value());
      } else {
        auto r = room.lock();
        if (!r) co_return RoomError{RoomError::Abandoned, {}};
        auto data = r->with_hello([&](HelloRoom& h) { return filter_user_data(*r->filter(), h.user_data); });
        if (!data) co_return data.error();
        protocol::api::ChangeSelf cs;
        cs.change.user_data = protocol::api::UserData::bytes(std::move(data.value()));
        call = protocol::api::Call{cs};
      }
      auto sent = co_await writer->send_rpc(*call);
      // A failed send ends the session with an Encode error.
      if (!sent) co_return RoomError{RoomError::Encode, sent.error()};
    }
  }

  // Drives the room from its first connect to its end: each session is served by work(), and an
  // end whose error reconnects leads to a new connect phase with initial set to false.
  static asio::awaitable<void> start(std::shared_ptr<Runner> self) {
    auto logger = log::get("room");
    logger->debug("starting connection");
    self->emit_status(RoomStatus::Joining, "initial connect");
    auto phase = co_await self->connect_phase(true);
    RoomError end{RoomError::Abandoned, {}};
    for (;;) {
      if (!phase) {
        end = phase.error();
        break;
      }
      Session session = std::move(phase.value());
      auto writer = session.writer;
      {
        auto r = self->room.lock();
        if (!r) {
          close_session(session);
          end = RoomError{RoomError::Abandoned, {}};
          break;
        }
        r->set_session_writer(writer);
      }
      self->emit_status(RoomStatus::Joined, "");
      RoomError e = co_await self->work(std::move(session));
      // The detached readers of this session may still push events tagged with its generation;
      // later loops ignore them.
      writer->connection()->close(0, "");
      // Sockets and writer tasks of the old session are cut off before the next phase starts.
      if (auto r = self->room.lock()) r->session_reset();
      if (!e.reconnects()) {
        end = e;
        break;
      }
      self->emit_status(RoomStatus::Joining, e.text());
      phase = co_await self->connect_phase(false);
    }
    logger->debug("room closed; {}", end.debug());
    // The room is marked closed before the status goes out, so whoever sees
    // the status (or a failed join) also sees a closed room.
    bool closed_already = false;  // by the pool's shutdown, which reported it
    if (auto r = self->room.lock()) {
      // mark_closed returns false when the forced close already marked the room and reported it.
      closed_already = !r->mark_closed();
    } else {
      // Without the room, closing the queue is what is left to do.
      self->queue->close();
    }
    if (!closed_already) self->emit_status(RoomStatus::Closed, end.text());
  }
};

}  // namespace

// Builds the room and its runner and registers the runner with the pool. The pool's shutdown
// callback pushes PoolShutdownEvent so a running runner ends by itself; `force` closes the room
// directly when the pool cannot take the runner or when the runner does not end in time.
std::shared_ptr<Room> Room::create(const std::shared_ptr<ConnectionPool>& pool, std::optional<std::string> gateway,
                                   HelloRoom hello, std::shared_ptr<RpcFilter> filter,
                                   std::optional<Downstream> downstream, std::shared_ptr<crypto::CipherState> cipher) {
  std::shared_ptr<Room> room(new Room(protocol::next_id(), std::move(gateway), pool, std::move(hello), std::move(filter),
                                      std::move(downstream), std::move(cipher)));
  auto runner = std::make_shared<Runner>();
  runner->room = room;
  runner->queue = room->queue_;
  // Incoming and outgoing RPCs of the runner pass through this room-bound filter.
  runner->filter = std::make_shared<RoomFilter>(room->filter_, room);
  // Closing by force: for a runner that cannot end in time, or a pool already
  // shut down. A runner still waiting on its queue is woken by the close (even
  // when the room is gone), so that it does not outlive the runtime.
  auto force = [weak = std::weak_ptr<Room>(room), queue = std::weak_ptr<RunnerQueue>(room->queue_)] {
    auto r = weak.lock();
    if (!r) {
      if (auto q = queue.lock()) q->close();
      return;
    }
    // Only the first close reports the Closed status, so a runner that already closed the room
    // adds nothing here.
    if (!r->mark_closed()) return;
    if (r->downstream()) r->downstream()->emit_room_status(r, RoomStatus::Closed, RoomError{RoomError::PoolShutdown, {}}.text());
  };
  runner->guard = pool->enter_runner(
      [queue = std::weak_ptr<RunnerQueue>(room->queue_)] {
        if (auto q = queue.lock()) q->push(PoolShutdownEvent{});
      },
      force);
  // The pool did not register the runner, so the room is closed at once and returned as closed.
  if (!runner->guard) {
    force();
    return room;
  }
  // (A pool shut down in between: the runner is dropped unstarted.)
  if (!pool->spawn(Runner::start(runner))) force();
  return room;
}

// Builds a room with no gateway and an empty pool reference; no runner is started or registered
// with a pool.
std::shared_ptr<Room> Room::create_detached(HelloRoom hello, std::shared_ptr<RpcFilter> filter,
                                            std::optional<Downstream> downstream,
                                            std::shared_ptr<crypto::CipherState> cipher) {
  return std::shared_ptr<Room>(new Room(protocol::next_id(), std::nullopt, {}, std::move(hello), std::move(filter),
                                        std::move(downstream), std::move(cipher)));
}

}  // namespace velk::room

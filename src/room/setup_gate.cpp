#include "room/setup_gate.hpp"

#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <system_error>

namespace velk::room {

// ---- Ticket ---------------------------------------------------------------------

SetupGate::Ticket& SetupGate::Ticket::operator=(Ticket&& o) noexcept {
  if (this != &o) {
    release();
    gate_ = std::move(o.gate_);
    id_ = o.id_;
  }
  return *this;
}

void SetupGate::Ticket::reached() {
  if (gate_) gate_->report(id_, Running::Reached, {});
}

std::function<void()> SetupGate::Ticket::reached_callback() const {
  return [gate = std::weak_ptr<SetupGate>(gate_), id = id_] {
    if (auto g = gate.lock()) g->report(id, Running::Reached, {});
  };
}

void SetupGate::Ticket::unreachable(std::string message) {
  if (gate_) gate_->report(id_, Running::Unreachable, std::move(message));
}

void SetupGate::Ticket::release() {
  if (auto g = std::move(gate_)) g->finish(id_);
}

// ---- SetupGate ------------------------------------------------------------------

asio::awaitable<Result<SetupGate::Ticket, SetupGate::Refusal>> SetupGate::enter(std::string address) {
  using R = Result<Ticket, Refusal>;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, asio::steady_timer::time_point::max());
  Waiter w;
  w.address = std::move(address);
  w.wake = &timer;
  auto self = shared_from_this();
  // Whatever ends this frame before the outcome is taken (cancellation, or the
  // runtime destroying the frame) takes the waiter out of the lists again and
  // passes a turn it was given on.
  struct Guard {
    SetupGate* gate;
    Waiter* w;
    bool taken = false;
    ~Guard() {
      if (taken) return;
      std::lock_guard lk(gate->mu_);
      gate->abandon(*w);
    }
  } guard{this, &w};

  {
    std::lock_guard lk(mu_);
    if (closed_) {
      guard.taken = true;
      w.state = Waiter::Closed;
    } else {
      const auto now = std::chrono::steady_clock::now();
      if (addresses_.size() > 64) {
        for (auto it = addresses_.begin(); it != addresses_.end();) {
          auto next = std::next(it);
          drop_if_idle(it);
          it = next;
        }
      }
      auto& a = addresses_[w.address];
      if (a.proven && a.users == 0 && now - a.proven_at > kProvenFor) a.proven = false;
      ++a.users;
      if (a.probing && !a.proven) {
        a.behind_probe.push_back(&w);
      } else {
        if (!a.proven) {
          a.probing = true;
          w.probe = true;
        }
        queue_.push_back(&w);
        pump();
      }
    }
  }

  for (;;) {
    std::optional<R> out;
    {
      std::lock_guard lk(mu_);
      switch (w.state) {
        case Waiter::Granted: out.emplace(Ticket(self, w.ticket)); break;
        case Waiter::Failed: out.emplace(Err(Refusal{false, w.message})); break;
        case Waiter::Closed: out.emplace(Err(Refusal{true, {}})); break;
        case Waiter::Waiting: break;
      }
      if (out) guard.taken = true;
    }
    if (out) co_return std::move(*out);
    std::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) throw std::system_error(asio::error::operation_aborted);
  }
}

void SetupGate::close() {
  std::lock_guard lk(mu_);
  closed_ = true;
}

SetupGate::Counts SetupGate::counts() const {
  std::lock_guard lk(mu_);
  Counts c;
  c.running = running_.size();
  c.queued = queue_.size();
  for (const auto& [address, a] : addresses_) c.behind_probe += a.behind_probe.size();
  c.peak_running = peak_running_;
  c.shared_failures = shared_failures_;
  return c;
}

void SetupGate::grant(Waiter& w) {
  w.ticket = next_ticket_++;
  running_.emplace(w.ticket, Running{w.address, w.probe, Running::None, {}});
  peak_running_ = std::max(peak_running_, running_.size());
  wake(w, Waiter::Granted);
}

void SetupGate::pump() {
  while (!closed_ && running_.size() < limit_ && !queue_.empty()) {
    Waiter* w = queue_.front();
    queue_.pop_front();
    grant(*w);
  }
}

void SetupGate::wake(Waiter& w, Waiter::State state) {
  w.state = state;
  // Once closed, the runtime may be going away: waiters leave when their
  // frames end, and nobody's timer is touched.
  if (!closed_) w.wake->cancel();
}

void SetupGate::release_behind_probe(Address& a) {
  for (Waiter* w : a.behind_probe) queue_.push_back(w);
  a.behind_probe.clear();
}

void SetupGate::abandon(Waiter& w) {
  if (w.state == Waiter::Granted) {
    finish_locked(w.ticket);  // a turn given but never taken
    return;
  }
  if (w.state != Waiter::Waiting) return;
  auto it = addresses_.find(w.address);
  if (it == addresses_.end()) return;
  Address& a = it->second;
  auto in_queue = std::find(queue_.begin(), queue_.end(), &w);
  if (in_queue != queue_.end()) {
    if (w.probe && !closed_) {
      // The probe's place goes to the next waiter for its address.
      a.probing = false;
      if (!a.behind_probe.empty()) {
        Waiter* next = a.behind_probe.front();
        a.behind_probe.pop_front();
        next->probe = true;
        a.probing = true;
        queue_.insert(in_queue, next);
      }
    }
    queue_.erase(in_queue);
  } else {
    a.behind_probe.remove(&w);
  }
  --a.users;
  drop_if_idle(it);
  pump();
}

void SetupGate::report(std::uint64_t id, Running::Outcome outcome, std::string message) {
  std::lock_guard lk(mu_);
  auto it = running_.find(id);
  if (it == running_.end()) return;
  Running& r = it->second;
  if (r.outcome == Running::Reached) return;  // what was reached stays reached
  r.outcome = outcome;
  r.message = std::move(message);
  if (outcome != Running::Reached) return;
  auto a = addresses_.find(r.address);
  if (a == addresses_.end()) return;
  a->second.proven = true;
  a->second.proven_at = std::chrono::steady_clock::now();
  if (closed_) return;
  release_behind_probe(a->second);
  pump();
}

void SetupGate::finish(std::uint64_t id) {
  std::lock_guard lk(mu_);
  finish_locked(id);
}

void SetupGate::finish_locked(std::uint64_t id) {
  auto it = running_.find(id);
  if (it == running_.end()) return;
  Running r = std::move(it->second);
  running_.erase(it);
  auto ait = addresses_.find(r.address);
  if (ait != addresses_.end()) {
    Address& a = ait->second;
    --a.users;
    if (r.outcome == Running::Unreachable) a.proven = false;
    if (r.probe) a.probing = false;
    if (!closed_) {
      if (a.proven) {
        release_behind_probe(a);
      } else if (r.probe && r.outcome == Running::Unreachable) {
        for (Waiter* w : a.behind_probe) {
          w->message = r.message;
          wake(*w, Waiter::Failed);
          --a.users;
          ++shared_failures_;
        }
        a.behind_probe.clear();
      } else if (r.probe && !a.behind_probe.empty()) {
        // Given up without an outcome: the next waiter probes, ahead of later arrivals.
        Waiter* next = a.behind_probe.front();
        a.behind_probe.pop_front();
        next->probe = true;
        a.probing = true;
        queue_.push_front(next);
      }
    }
    drop_if_idle(ait);
  }
  pump();
}

void SetupGate::drop_if_idle(std::map<std::string, Address>::iterator it) {
  const Address& a = it->second;
  if (a.users != 0 || a.probing || !a.behind_probe.empty()) return;
  if (a.proven && std::chrono::steady_clock::now() - a.proven_at <= kProvenFor) return;
  addresses_.erase(it);
}

}  // namespace velk::room

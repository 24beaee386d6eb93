/*
 * Requests become Waiter records, listed either in the shared arrival queue (queue_) or behind the
 * probe of their address. pump hands out tickets from the front of that queue while fewer than
 * limit_ set-ups run. What a ticket reports, and when it is released, updates its Address record
 * and then moves, fails or promotes the waiters behind the probe. Every change happens under mu_
 * and only collects callbacks in a Completions list. run() calls them after the lock is dropped,
 * so a callback may call back into the gate without deadlocking.
 */
#include "room/setup_gate.hpp"

#include <algorithm>

namespace velk::room {

// ---- Ticket ---------------------------------------------------------------------

SetupGate::Ticket& SetupGate::Ticket::operator=(Ticket&& o) noexcept {
  // Without this guard, self-assignment would release the ticket's own set-up and then take an
  // already-emptied gate_. The held ticket is released before the other is taken, so its place is
  // freed rather than lost.
  if (this != &o) {
    release();
    gate_ = std::move(o.gate_);
    id_ = o.id_;
  }
  return *this;
}

void SetupGate::Ticket::reached() {
  // A released or default-made ticket has no gate, so reporting from it does nothing.
  if (gate_) gate_->report(id_, Running::Reached, {});
}

std::function<void()> SetupGate::Ticket::reached_callback() const {
  // The weak pointer keeps the callback from holding the gate alive. After release, report finds
  // no running_ entry for the id and returns, which makes the callback a no-op.
  return [gate = std::weak_ptr<SetupGate>(gate_), id = id_] {
    if (auto g = gate.lock()) g->report(id, Running::Reached, {});
  };
}

void SetupGate::Ticket::unreachable(std::string message) {
  if (gate_) gate_->report(id_, Running::Unreachable, std::move(message));
}

void SetupGate::Ticket::release() {
  // Moving gate_ out first leaves the ticket empty, so a second release(), or the destructor after
  // it, finishes nothing.
  if (auto g = std::move(gate_)) g->finish(id_);
}

// ---- SetupGate ------------------------------------------------------------------

void SetupGate::run(Completions& out) {
  for (auto& [done, turn] : out) done(std::move(turn));
  out.clear();
}

std::uint64_t SetupGate::request(std::string address, std::function<void(Turn)> done) {
  Completions out;
  std::uint64_t id = 0;
  {
    std::lock_guard lk(mu_);
    // A closed gate answers at once with a closed refusal and returns id 0. next_ticket_ starts at
    // 1, so withdraw(0) finds no waiter.
    if (closed_) {
      out.emplace_back(std::move(done), Turn(Err(Refusal{true, {}})));
    } else {
      id = next_ticket_++;
      const auto now = std::chrono::steady_clock::now();
      // Once more than 64 addresses are remembered, idle ones are swept. The next iterator is
      // taken before drop_if_idle, because erasing invalidates `it`.
      if (addresses_.size() > 64) {
        for (auto it = addresses_.begin(); it != addresses_.end();) {
          auto next = std::next(it);
          drop_if_idle(it);
          it = next;
        }
      }
      auto& a = addresses_[address];
      // A proof expires only when nothing for the address is under way. For example, an address
      // last reached 40 s ago with users 0 loses its proof, and this request becomes its probe.
      if (a.proven && a.users == 0 && now - a.proven_at > kProvenFor) a.proven = false;
      ++a.users;
      Waiter& w = waiters_[id];
      w.address = std::move(address);
      w.done = std::move(done);
      // While an unproven address has a probe pending, the request waits behind it. Otherwise it
      // is either proven or the first to try, and in the second case it becomes the probe.
      if (a.probing && !a.proven) {
        enqueue(id, a.behind_probe);
      } else {
        if (!a.proven) {
          a.probing = true;
          w.probe = true;
        }
        enqueue(id, queue_);
        // pump may grant this very request, so `done` can run inside this call through run(out).
        pump(out);
      }
    }
  }
  run(out);
  return id;
}

void SetupGate::withdraw(std::uint64_t id) {
  Completions out;
  {
    std::lock_guard lk(mu_);
    auto wit = waiters_.find(id);
    if (wit == waiters_.end()) return;
    Waiter& w = wit->second;
    auto it = addresses_.find(w.address);
    if (it != addresses_.end()) {
      Address& a = it->second;
      // A probe that is already running lives in running_, not waiters_, so only a probe still
      // queued hands over its place here.
      if (w.list == &queue_ && w.probe && !closed_) {
        // The probe's place in the queue goes to the next request for its address.
        a.probing = false;
        if (!a.behind_probe.empty()) {
          const auto next = a.behind_probe.front();
          Waiter& n = waiters_.at(next);
          unlist(n);
          n.probe = true;
          a.probing = true;
          n.list = &queue_;
          // The successor is inserted before the withdrawn probe's position, and that position is
          // erased only afterwards by unlist(w). This keeps the probe's place in arrival order.
          n.pos = queue_.insert(w.pos, next);
        }
      }
      unlist(w);
      --a.users;
      drop_if_idle(it);
    } else {
      unlist(w);
    }
    waiters_.erase(wit);
    pump(out);
  }
  run(out);
}

void SetupGate::close() {
  std::lock_guard lk(mu_);
  // Only the flag is set. pump stops granting and request refuses, but waiters and running tickets
  // stay.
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

void SetupGate::enqueue(std::uint64_t id, std::list<std::uint64_t>& list, bool front) {
  Waiter& w = waiters_.at(id);
  w.list = &list;
  w.pos = front ? list.insert(list.begin(), id) : list.insert(list.end(), id);
}

void SetupGate::unlist(Waiter& w) {
  // A null list means the waiter is in no list. The stored iterator makes the erase constant-time.
  if (w.list) w.list->erase(w.pos);
  w.list = nullptr;
}

void SetupGate::grant(std::uint64_t id, Completions& out) {
  auto wit = waiters_.find(id);
  // Callers pass ids taken from a list, and every listed id has a waiter record.
  Waiter& w = wit->second;
  unlist(w);
  running_.emplace(id, Running{w.address, w.probe, Running::None, {}});
  peak_running_ = std::max(peak_running_, running_.size());
  // Each ticket holds the gate through shared_from_this, so the gate outlives every ticket. The
  // callback is only queued here.
  out.emplace_back(std::move(w.done), Turn(Ticket(shared_from_this(), id)));
  waiters_.erase(wit);
}

void SetupGate::pump(Completions& out) {
  while (!closed_ && running_.size() < limit_ && !queue_.empty()) grant(queue_.front(), out);
}

void SetupGate::release_behind_probe(Address& a) {
  // Each waiter moves to the back of the main queue, keeping its order; unlisting removes the
  // front, so the loop ends.
  while (!a.behind_probe.empty()) {
    const auto id = a.behind_probe.front();
    Waiter& w = waiters_.at(id);
    unlist(w);
    enqueue(id, queue_);
  }
}

void SetupGate::report(std::uint64_t id, Running::Outcome outcome, std::string message) {
  Completions out;
  {
    std::lock_guard lk(mu_);
    auto it = running_.find(id);
    // An id already finished, or never granted, is ignored.
    if (it == running_.end()) return;
    Running& r = it->second;
    if (r.outcome == Running::Reached) return;  // what was reached stays reached
    r.outcome = outcome;
    r.message = std::move(message);
    // Unreachable is only recorded here. Its effect on waiters comes in finish_locked, when the
    // ticket is released.
    if (outcome != Running::Reached) return;
    auto a = addresses_.find(r.address);
    if (a == addresses_.end()) return;
    a->second.proven = true;
    a->second.proven_at = std::chrono::steady_clock::now();
    // The proof is kept even on a closed gate, but the waiters are not released then.
    if (closed_) return;
    release_behind_probe(a->second);
    pump(out);
  }
  run(out);
}

void SetupGate::finish(std::uint64_t id) {
  Completions out;
  {
    std::lock_guard lk(mu_);
    finish_locked(id, out);
  }
  run(out);
}

void SetupGate::finish_locked(std::uint64_t id, Completions& out) {
  auto it = running_.find(id);
  if (it == running_.end()) return;
  // The record is moved out before the erase because it is still read below.
  Running r = std::move(it->second);
  running_.erase(it);
  auto ait = addresses_.find(r.address);
  if (ait != addresses_.end()) {
    Address& a = ait->second;
    --a.users;
    // Any unreachable outcome revokes the proof, even one set by another set-up.
    if (r.outcome == Running::Unreachable) a.proven = false;
    if (r.probe) a.probing = false;
    if (!closed_) {
      // Proven: the waiters join the main queue. A failed probe: each waiter ends with its message
      // and counts as a shared failure. An abandoned probe: the next waiter probes from the
      // queue's front. A non-probe failure leaves the waiters waiting.
      if (a.proven) {
        release_behind_probe(a);
      } else if (r.probe && r.outcome == Running::Unreachable) {
        while (!a.behind_probe.empty()) {
          const auto wid = a.behind_probe.front();
          auto wit = waiters_.find(wid);
          unlist(wit->second);
          out.emplace_back(std::move(wit->second.done), Turn(Err(Refusal{false, r.message})));
          waiters_.erase(wit);
          --a.users;
          ++shared_failures_;
        }
      } else if (r.probe && !a.behind_probe.empty()) {
        // Given up without an outcome: the next request probes, ahead of later arrivals.
        const auto next = a.behind_probe.front();
        Waiter& n = waiters_.at(next);
        unlist(n);
        n.probe = true;
        a.probing = true;
        enqueue(next, queue_, true);
      }
    }
    drop_if_idle(ait);
  }
  // This fills the place the finished set-up freed.
  pump(out);
}

void SetupGate::drop_if_idle(std::map<std::string, Address>::iterator it) {
  const Address& a = it->second;
  // An address is kept while anything refers to it or its proof is still fresh.
  if (a.users != 0 || a.probing || !a.behind_probe.empty()) return;
  if (a.proven && std::chrono::steady_clock::now() - a.proven_at <= kProvenFor) return;
  addresses_.erase(it);
}

}  // namespace velk::room

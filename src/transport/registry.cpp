/*
 * Keeps, for each execution context, a set of weak references to the live connections, so that the
 * context's shutdown releases each connection still alive before the context's other services are
 * destroyed. enlist adds a connection to its context's set, the destructor removes it, and release
 * closes the connection and drops its socket and timer.
 */
#include "transport/connection_impl.hpp"

#include <asio/execution_context.hpp>
#include <asio/query.hpp>

namespace velk::transport {

// The live connections of one execution context. The context's shutdown (its
// io_context being destroyed, or shut down) releases every one of them before
// the context's other services go.
struct ConnectionSet {
  std::mutex mu;
  std::map<ConnectionImpl*, std::weak_ptr<ConnectionImpl>> live;

  void release_all() {
    // Strong references are collected under the lock and released after it is dropped. Destructors
    // that run when these references go also lock mu, and the vector is destroyed outside the
    // lock.
    std::vector<std::shared_ptr<ConnectionImpl>> conns;
    {
      std::lock_guard lk(mu);
      for (auto& [p, weak] : live)
        if (auto c = weak.lock()) conns.push_back(std::move(c));
    }
    for (auto& c : conns) c->release();
  }
};

namespace {

class ConnectionRegistry final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit ConnectionRegistry(asio::execution_context& context) : asio::execution_context::service(context) {}
  const std::shared_ptr<ConnectionSet> set = std::make_shared<ConnectionSet>();

 private:
  void shutdown() override { set->release_all(); }
};

asio::execution_context::id ConnectionRegistry::id;

}  // namespace

void ConnectionImpl::enlist() {
  // The set is a shared_ptr held by both the service and each enlisted connection, so a connection
  // that outlives the service can still erase itself from it.
  set_ = asio::use_service<ConnectionRegistry>(asio::query(ex_, asio::execution::context)).set;
  std::lock_guard lk(set_->mu);
  set_->live.emplace(this, weak_from_this());
}

ConnectionImpl::~ConnectionImpl() {
  if (set_) {
    std::lock_guard lk(set_->mu);
    set_->live.erase(this);
  }
  if (conn_) ngtcp2_conn_del(conn_);
  if (tls_) gnutls_deinit(tls_);
}

void ConnectionImpl::release() {
  {
    std::lock_guard lk(post_mu_);
    released_.store(true, std::memory_order_release);
  }
  if (conn_) {
    close_app(0, "");
  } else {
    finish({ConnectionError::LocallyClosed, 0, {}});
  }
  path_.release();
  timer_.reset();
}

}  // namespace velk::transport

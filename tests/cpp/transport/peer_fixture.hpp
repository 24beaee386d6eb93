// Starts the aioquic echo peer (tests/transport_peer/peer.py) once for the
// test program and runs coroutines on a private io_context with a bound.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#ifndef VELK_PYTHON_EXECUTABLE
#define VELK_PYTHON_EXECUTABLE "python3"
#endif

namespace velk::transport::testing {

// An explicit VELK_SOURCE_DIR wins. Otherwise the root is four levels above this header's
// compile-time path, climbing from the file through transport, cpp and tests.
inline std::string source_dir() {
  if (const char* d = std::getenv("VELK_SOURCE_DIR")) return d;
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().parent_path().string();
}

class Peer {
 public:
  // A function-local static, so the peer starts on first use and is torn down at program exit,
  // once for all tests.
  static Peer& get() {
    static Peer peer;
    return peer;
  }
  bool ok() const { return !ports_.empty(); }
  int port(const std::string& label) const {
    auto it = ports_.find(label);
    return it == ports_.end() ? 0 : it->second;
  }
  const std::string& certdir() const { return certdir_; }
  // Closing the write end of the peer's stdin gives it end-of-file. The loop then waits up to 50 ×
  // 20 ms = 1 s for it to exit before sending SIGTERM and reaping it.
  ~Peer() {
    if (pid_ > 0) {
      close(stdin_fd_);
      bool exited = false;
      for (int i = 0; i < 50 && !exited; ++i) {
        exited = waitpid(pid_, nullptr, WNOHANG) == pid_;
        if (!exited) usleep(20000);
      }
      if (!exited) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
      }
    }
    // The certificates are made per run; leave nothing behind in /tmp.
    std::error_code ec;
    if (!certdir_.empty()) std::filesystem::remove_all(certdir_, ec);
  }

 private:
  Peer() {
    char tmpl[] = "/tmp/velk_transport_peer_XXXXXX";
    certdir_ = mkdtemp(tmpl);
    // The peer's test CA is trusted through SSL_CERT_FILE, like any extra CA.
    setenv("SSL_CERT_FILE", (certdir_ + "/ca.pem").c_str(), 1);
    int in[2], out[2];
    // If either pipe fails, pid_ stays -1 and no ports are read, so ok() reports false.
    if (pipe(in) != 0 || pipe(out) != 0) return;
    std::string script = source_dir() + "/tests/transport_peer/peer.py";
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      execlp(VELK_PYTHON_EXECUTABLE, VELK_PYTHON_EXECUTABLE, script.c_str(), "--certdir", certdir_.c_str(), static_cast<char*>(nullptr));
      // _exit rather than exit stops a failed exec from running the copied parent's atexit
      // handlers and static destructors.
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_fd_ = in[1];
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Reads until the first newline, polling in 200 ms steps within a 20 s budget. End-of-file or
    // a read error stops the loop early.
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      if (poll(&p, 1, 200) <= 0) continue;
      char buf[256];
      ssize_t n = read(out[0], buf, sizeof(buf));
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    close(out[0]);
    std::istringstream is(line);
    std::string word;
    is >> word;
    // The line must start with READY followed by label=port words; for example, "READY x=4433"
    // maps x to 4433. Anything else leaves ports_ empty.
    if (word != "READY") return;
    while (is >> word) {
      auto eq = word.find('=');
      if (eq != std::string::npos) ports_[word.substr(0, eq)] = std::stoi(word.substr(eq + 1));
    }
  }
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::string certdir_;
  std::map<std::string, int> ports_;
};

// Runs a coroutine to completion on `io`, failing the test when it takes longer than `limit`.
template <class T>
std::optional<T> run(asio::io_context& io, asio::awaitable<T> aw, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  std::optional<T> out;
  std::exception_ptr error;
  bool done = false;
  // The handler captures locals by reference, so run must not return before done is set or the
  // deadline passes.
  asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e, T v) {
    error = e;
    if (!e) out.emplace(std::move(v));
    done = true;
  });
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done && std::chrono::steady_clock::now() < deadline) {
    io.run_for(std::chrono::milliseconds(20));
    // run_for leaves the context stopped once it runs out of work, so the context is restarted
    // before the next slice.
    if (io.stopped()) io.restart();
  }
  EXPECT_TRUE(done) << "coroutine did not finish in time";
  if (error) std::rethrow_exception(error);
  // Let queued closes go out.
  io.run_for(std::chrono::milliseconds(20));
  io.restart();
  return out;
}

}  // namespace velk::transport::testing

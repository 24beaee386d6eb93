#include "util/log.hpp"

#include <spdlog/sinks/base_sink.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <unordered_map>

namespace velk::log {
namespace {

constexpr std::size_t kCapacity = 16384;

struct Queue {
  std::mutex m;
  std::condition_variable cv;
  std::deque<Record> items;
  std::atomic<std::uint64_t> dropped{0};
  bool woken = false;
};

Queue& queue() {
  static Queue* q = new Queue;  // never destroyed: threads may log during exit
  return *q;
}

Level from_spdlog(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::trace: return Level::Trace;
    case spdlog::level::debug: return Level::Debug;
    case spdlog::level::info: return Level::Info;
    case spdlog::level::warn: return Level::Warning;
    default: return Level::Error;
  }
}

spdlog::level::level_enum to_spdlog(Level l) {
  switch (l) {
    case Level::Trace: return spdlog::level::trace;
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warning: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
  }
  return spdlog::level::warn;
}

class QueueSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    Record r{std::string(msg.logger_name.data(), msg.logger_name.size()), from_spdlog(msg.level),
             std::string(msg.payload.data(), msg.payload.size())};
    auto& q = queue();
    {
      std::lock_guard lk(q.m);
      if (q.items.size() >= kCapacity) {
        q.dropped.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      q.items.push_back(std::move(r));
    }
    q.cv.notify_one();
  }
  void flush_() override {}
};

struct Registry {
  std::mutex m;
  std::shared_ptr<QueueSink> sink = std::make_shared<QueueSink>();
  std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;
  std::atomic<int> level{static_cast<int>(Level::Warning)};
};

Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

}  // namespace

std::shared_ptr<spdlog::logger> get(const std::string& component) {
  auto& r = registry();
  std::lock_guard lk(r.m);
  auto it = r.loggers.find(component);
  if (it != r.loggers.end()) return it->second;
  auto name = component.empty() ? std::string("velk_voice") : "velk_voice." + component;
  auto logger = std::make_shared<spdlog::logger>(name, r.sink);
  logger->set_level(to_spdlog(static_cast<Level>(r.level.load())));
  r.loggers.emplace(component, logger);
  return logger;
}

void set_level(Level l) {
  auto& r = registry();
  std::lock_guard lk(r.m);
  if (r.level.exchange(static_cast<int>(l)) == static_cast<int>(l)) return;
  for (auto& [_, logger] : r.loggers) logger->set_level(to_spdlog(l));
}

Level level() { return static_cast<Level>(registry().level.load()); }

std::vector<Record> take(std::chrono::milliseconds timeout) {
  auto& q = queue();
  std::unique_lock lk(q.m);
  q.cv.wait_for(lk, timeout, [&] { return !q.items.empty() || q.woken; });
  q.woken = false;
  std::vector<Record> out(std::make_move_iterator(q.items.begin()), std::make_move_iterator(q.items.end()));
  q.items.clear();
  return out;
}

std::uint64_t dropped() { return queue().dropped.load(); }

void wake() {
  auto& q = queue();
  {
    std::lock_guard lk(q.m);
    q.woken = true;
  }
  q.cv.notify_all();
}

}  // namespace velk::log

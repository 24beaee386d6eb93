// Logging facade. Every component logs through a named spdlog logger
// ("velk_voice.<component>"). Records go into one process-wide bounded queue
// that never blocks the thread that logs; the Python module drains it on a
// Python thread of its own and hands the records to the `logging` package.
#pragma once

#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace velk::log {

// Levels as the Python side numbers them (TRACE is 5, below DEBUG).
enum class Level : int { Trace = 5, Debug = 10, Info = 20, Warning = 30, Error = 40 };

struct Record {
  std::string logger;   // "velk_voice.room"
  Level level;
  std::string message;
};

// The logger for a component; cheap to call repeatedly (cached).
std::shared_ptr<spdlog::logger> get(const std::string& component);

// Lowest level that is recorded for every logger (default: warning).
void set_level(Level level);
Level level();

// Takes the queued records, waiting up to `timeout` for at least one.
std::vector<Record> take(std::chrono::milliseconds timeout);

// Records dropped because the queue was full (the queue holds 16384).
std::uint64_t dropped();

// Wakes every thread blocked in take() (used at shutdown).
void wake();

}  // namespace velk::log

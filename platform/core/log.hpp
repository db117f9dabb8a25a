// The logging facade: one spdlog logger per target, with no output of its own. The program
// installs none; tests attach a capture sink.
#pragma once

#include <spdlog/spdlog.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace lumora::core::log {

// The logger of `target` (for example "lumora_engine::host"), created on first use.
std::shared_ptr<spdlog::logger> get(std::string_view target);

// The logger of one target, for a file's own use: constant-initialised at namespace scope
// (`constinit log::Logger logger{"lumora_p2p::relay"};`, then `logger->info(...)`), looked
// up on first use and cached. Loggers are never freed, so the cache stays valid.
class Logger {
 public:
  constexpr explicit Logger(std::string_view target) : target_(target) {}
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  spdlog::logger* operator->() const { return resolve(); }
  spdlog::logger& operator*() const { return *resolve(); }
  std::string_view target() const { return target_; }

 private:
  spdlog::logger* resolve() const {
    if (auto* l = cached_.load(std::memory_order_acquire)) return l;
    return lookup();
  }
  spdlog::logger* lookup() const;

  std::string_view target_;
  mutable std::atomic<spdlog::logger*> cached_{nullptr};
};

// Sends every logger's output to `sink` as well (for a program that wants output).
void add_sink(std::shared_ptr<spdlog::sinks::sink> sink);
void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);

struct Record {
  std::string target;
  spdlog::level::level_enum level;
  std::string text;
};

// Records every event while it lives.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Record> records() const;
  // True when some event's text contains `part`.
  bool contains(std::string_view part) const;
  void clear();

 private:
  struct Sink;
  std::shared_ptr<Sink> sink_;
};

}  // namespace lumora::core::log

/*
 * Gives each target name one spdlog logger, created under a lock on first request and kept in a
 * map, with a single forwarding sink behind them all. A Logger keeps the raw pointer after its
 * first lookup, so later calls skip the lock. A Capture attaches its own sink for its lifetime and
 * copies what arrives.
 */
#include "core/log.hpp"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>

#include <algorithm>
#include <map>

namespace lumora::core::log {

namespace {

// Every logger writes into this one sink; it forwards to whatever is attached, which is
// nothing unless the program or a test asks.
std::shared_ptr<spdlog::sinks::dist_sink_mt> shared_sink() {
  static auto sink = std::make_shared<spdlog::sinks::dist_sink_mt>();
  return sink;
}

std::mutex& registry_mutex() {
  static std::mutex mu;
  return mu;
}

// Never freed, so that a Logger's cached pointer and a log line written while statics are
// destroyed stay valid.
std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>>& loggers() {
  static auto* all = new std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>>;
  return *all;
}

}  // namespace

std::shared_ptr<spdlog::logger> get(std::string_view target) {
  std::lock_guard lock(registry_mutex());
  auto& all = loggers();
  auto it = all.find(target);
  if (it != all.end()) return it->second;
  auto logger = std::make_shared<spdlog::logger>(std::string(target), shared_sink());
  // spdlog starts a logger at info, so without this debug events would be dropped; trace still is.
  logger->set_level(spdlog::level::debug);
  all.emplace(std::string(target), logger);
  return logger;
}

// Threads racing through their first use store the same pointer, since the map holds one logger
// per target.
spdlog::logger* Logger::lookup() const {
  auto* l = get(target_).get();
  cached_.store(l, std::memory_order_release);
  return l;
}

void add_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
  shared_sink()->add_sink(std::move(sink));
}

void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) {
  shared_sink()->remove_sink(sink);
}

struct Capture::Sink : spdlog::sinks::base_sink<std::mutex> {
  std::vector<Record> records;

 protected:
  // base_sink calls this with mutex_ held, so the push needs no lock. The message only views its
  // text, hence the string copies.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    records.push_back(Record{std::string(msg.logger_name.begin(), msg.logger_name.end()), msg.level,
                             std::string(msg.payload.begin(), msg.payload.end())});
  }
  void flush_() override {}

 public:
  std::vector<Record> snapshot() {
    std::lock_guard lock(mutex_);
    return records;
  }
  void reset() {
    std::lock_guard lock(mutex_);
    records.clear();
  }
};

Capture::Capture() : sink_(std::make_shared<Sink>()) {
  add_sink(sink_);
}

Capture::~Capture() {
  remove_sink(sink_);
}

std::vector<Record> Capture::records() const {
  return sink_->snapshot();
}

// Searches a snapshot, so logging may go on meanwhile. An empty `part` matches as soon as one
// event is recorded.
bool Capture::contains(std::string_view part) const {
  auto all = records();
  return std::any_of(all.begin(), all.end(),
                     [&](const Record& r) { return r.text.find(part) != std::string::npos; });
}

void Capture::clear() {
  sink_->reset();
}

}  // namespace lumora::core::log

#include "logging/cleanup.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <utility>

#include "util/process.hpp"

namespace zarn::logging {

namespace {

struct CleanupRegistry {
  // Held while clean-ups run, so that the signal watcher's round waits for one already running
  // (the process must not end half-way through removing a folder).
  std::recursive_mutex running;
  std::mutex mu;
  std::map<CleanupId, std::function<void()>> fns;
  CleanupId next = 1;
};

CleanupRegistry& cleanups() {
  static CleanupRegistry* r = new CleanupRegistry();
  return *r;
}

std::atomic<void (*)()> g_cleanupAdded{nullptr};

}  // namespace

void RunCleanups() {
  std::lock_guard<std::recursive_mutex> running(cleanups().running);
  util::CleanupScope programsFinish;
  std::map<CleanupId, std::function<void()>> fns;
  {
    std::lock_guard<std::mutex> lock(cleanups().mu);
    fns.swap(cleanups().fns);
  }
  // Taken out first so that a clean-up that ends the process itself cannot run twice.
  for (auto it = fns.rbegin(); it != fns.rend(); ++it) {
    if (it->second) it->second();
  }
}

void SetCleanupAddedHook(void (*hook)()) { g_cleanupAdded = hook; }

CleanupId AddCleanup(std::function<void()> fn) {
  // The watcher first: a signal between the two would end the process without this clean-up.
  if (auto hook = g_cleanupAdded.load()) hook();
  auto& r = cleanups();
  CleanupId id;
  {
    std::lock_guard<std::mutex> lock(r.mu);
    id = r.next++;
    r.fns.emplace(id, std::move(fn));
  }
  return id;
}

void RemoveCleanup(CleanupId id) {
  auto& r = cleanups();
  std::lock_guard<std::mutex> lock(r.mu);
  r.fns.erase(id);
}

ScopedCleanup::ScopedCleanup(std::function<void()> fn) : id_(AddCleanup(fn)), fn_(std::move(fn)) {}

ScopedCleanup::~ScopedCleanup() {
  if (!fn_) return;
  std::lock_guard<std::recursive_mutex> running(cleanups().running);
  util::CleanupScope programsFinish;
  RemoveCleanup(id_);
  fn_();
}

void ScopedCleanup::dismiss() {
  RemoveCleanup(id_);
  fn_ = nullptr;
}

}  // namespace zarn::logging

/*
 * Keeps one process-wide table, behind one mutex, of the cancel handles each run has open,
 * together with the set of stopped run ids. A stop marks the run and takes its handles out under
 * the lock, then cancels them after releasing it. Registration checks the mark under the same
 * lock, so a handle is either found by the stop or refused on arrival.
 */
#include "llm/streams.h"

#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace nimbra::llm {

namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, std::vector<StreamHandle>> streams;
  std::set<std::string> aborted;
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: stop requests may come during exit
  return *r;
}

}  // namespace

bool register_stream(const std::string& run_id, const StreamHandle& handle) {
  if (run_id.empty() || !handle) return true;
  auto& r = registry();
  {
    std::lock_guard lock(r.mu);
    if (!r.aborted.count(run_id)) {
      r.streams[run_id].push_back(handle);
      return true;
    }
  }
  // Reached only for a stopped run, with the lock released, so slow shutdown callbacks do not hold
  // up other runs.
  handle->cancel();
  return false;
}

void unregister_stream(const std::string& run_id, const StreamHandle& handle) {
  if (run_id.empty()) return;
  auto& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.streams.find(run_id);
  if (it == r.streams.end()) return;
  auto& list = it->second;
  for (auto h = list.begin(); h != list.end(); ++h) {
    if (*h == handle) {
      list.erase(h);
      break;
    }
  }
  // Drops the entry with its last handle, so finished runs do not pile up in the map.
  if (list.empty()) r.streams.erase(it);
}

bool was_aborted(const std::string& run_id) {
  if (run_id.empty()) return false;
  auto& r = registry();
  std::lock_guard lock(r.mu);
  return r.aborted.count(run_id) > 0;
}

size_t close_run_streams(const std::string& run_id) {
  if (run_id.empty()) return 0;
  std::vector<StreamHandle> taken;
  auto& r = registry();
  {
    std::lock_guard lock(r.mu);
    // Marked even when nothing is open, so a stop between two exchanges also refuses the next one.
    r.aborted.insert(run_id);
    auto it = r.streams.find(run_id);
    if (it != r.streams.end()) {
      taken = std::move(it->second);
      r.streams.erase(it);
    }
  }
  for (const auto& h : taken) h->cancel();
  return taken.size();
}

void clear_aborted(const std::string& run_id) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.aborted.erase(run_id);
}

size_t open_stream_count(const std::string& run_id) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.streams.find(run_id);
  return it == r.streams.end() ? 0 : it->second.size();
}

}  // namespace nimbra::llm

#pragma once
// The registry of open model streams per run, so that a stop request can shut every connection of
// the run down at once from another thread, and the run's later model calls fail as cancelled.
//
// Every model exchange made with a run id registers its cancel handle for its whole life (while it
// connects, waits for the answer and reads the stream). A run may have several at once (parallel
// agents share the run id): a stop closes all of them. The stop mark stays on the run id until
// clear_aborted(); a run id is never reused by the service, so it normally stays for good.
//
// All functions may be called from any thread; the table's lock is never held while a socket is
// shut down.
#include <cstddef>
#include <memory>
#include <string>

#include "net/http.h"

namespace nimbra::llm {

using StreamHandle = std::shared_ptr<net::CancelHandle>;

// Adds the exchange's handle under the run. With an empty run id nothing happens (true). Answers
// false, and cancels the handle, when the run was already stopped: the exchange must not go on.
bool register_stream(const std::string& run_id, const StreamHandle& handle);

// Removes the exchange's handle (no-op when absent or for an empty run id).
void unregister_stream(const std::string& run_id, const StreamHandle& handle);

// Whether the run was stopped through close_run_streams (false for an empty run id).
bool was_aborted(const std::string& run_id);

// Marks the run stopped and shuts every registered stream of it down; returns how many it closed
// (0 for an empty run id, or when none was open).
size_t close_run_streams(const std::string& run_id);

// Lifts the stop mark (for a caller that deliberately reuses a run id).
void clear_aborted(const std::string& run_id);

// Number of streams registered for the run right now (diagnostics and tests).
size_t open_stream_count(const std::string& run_id);

}  // namespace nimbra::llm

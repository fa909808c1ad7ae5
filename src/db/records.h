#pragma once
// Memories and their search, the audit log, schedules and their next firing, quick notes, registered
// extensions, store statistics and well-known paths. Each operation uses a connection of its own and runs
// in one transaction, unless it is handed a connection. Ids that do not exist change nothing. Any thread.
#include <cstdint>
#include <string>
#include <vector>

#include "db/connection.h"

namespace nimbra::db {

// Memories of the project only (all when empty), newest first.
Json list_memories(const std::string& project_id = "");
// {id, project_id, scope, content, tags, created_at} with a new "mem-" id.
Json add_memory(const std::string& project_id, const std::string& content, const std::string& tags = "",
                const std::string& scope = "project");
void delete_memory(const std::string& mid);
// The `limit` most relevant of the newest 200 memories of the project or of scope "global": one point
// per distinct query term (two characters or more) found in content + " " + tags, three more when the
// whole query occurs; score 0 dropped; by score, then newest. Leaves `conn` open.
Json search_memories(Connection& conn, const std::string& project_id, const std::string& query, int64_t limit = 5);

// Appends an audit entry (detail cut to 2000 characters) with ts now.
void add_audit(const std::string& action, const std::string& target, const std::string& detail,
               const std::string& status, const std::string& session_id = "", const std::string& project_id = "",
               const std::string& actor = "agent");
// Newest first, at most `limit`, the project's only when given.
Json list_audit(int64_t limit = 200, const std::string& project_id = "");

// Schedules, newest first.
Json list_schedules();
// The schedules whose next_run is not a number later than `now` (empty, 0 or past), newest first;
// the scheduler's tick reads these instead of every schedule.
Json due_schedules(double now);
// A new enabled schedule with next_run = compute_next(interval, daily_at, now); the record.
Json create_schedule(const std::string& name, const std::string& prompt, const std::string& project_id,
                     int64_t interval_minutes = 0, const std::string& daily_at = "");
// The next firing: now + interval minutes when the interval is positive; else the next local
// "HH:MM" today or, when not later than now, that time on the next calendar day (local daylight-saving
// rule of that day); else (or unreadable) now + 3600.
double compute_next(int64_t interval_minutes, const std::string& daily_at, double now);
// Applies only name, prompt, enabled, last_run, next_run, last_status; nothing else is written.
void update_schedule(const std::string& sid, const Json& fields);
void delete_schedule(const std::string& sid);

// Notes of the project (all when empty), most recently saved first.
Json list_notes(const std::string& project_id = "");
// Inserts (new "note-" id when nid is empty, or a new nid) or updates title, content, audio_path and
// updated_at of an existing note; returns the values passed with the id and now as both times.
Json upsert_note(const std::string& nid, const std::string& title, const std::string& content,
                 const std::string& project_id, const std::string& session_id = "", const std::string& audio_path = "");
void delete_note(const std::string& nid);

// Extensions, newest installed first, each with `manifest` parsed from manifest_json ({} when not JSON).
Json list_extensions();
void set_extension_enabled(const std::string& eid, bool enabled);
// Deletes the row only; the folder is the caller's.
void delete_extension(const std::string& eid);
// For the extension system, on its connection (no commit): the registered ids, and the insert-or-replace
// of a row (manifest stored as JSON text, enabled as 1/0).
std::vector<std::string> extension_ids(Connection& conn);
void register_extension(Connection& conn, const std::string& id, const std::string& name, const std::string& version,
                        const std::string& description, const std::string& path, const Json& manifest, bool enabled,
                        double installed_at);

// Row counts: sessions, messages, memories, audit, models, extensions.
Json stats();
// Absolute paths as text: data, db, workspace, logs, extensions, recordings.
Json workspace_paths();

}  // namespace nimbra::db

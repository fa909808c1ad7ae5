/*
 * Stores and reads projects, sessions, messages and runs, handing rows back as Json objects keyed
 * by column name. Reads open a connection and run one query, while writes go through
 * write_transaction, so the statements in one lambda take effect together. New projects, sessions
 * and runs get their id and a single timestamp before the INSERT, and the returned record is built
 * from those same values instead of being read back. Columns that hold JSON text are written with
 * dump_json and parsed again by list_messages and list_runs. Nothing is kept in memory between
 * calls.
 */
#include "db/projects_conversations.h"

#include <algorithm>

#include "common/ids.h"
#include "common/time.h"
#include "db/connection.h"
#include "db/detail.h"

namespace nimbra::db {

// ---- projects

Json list_projects() {
  Connection conn = connect();
  return conn.query("SELECT * FROM projects ORDER BY pinned DESC, updated_at DESC");
}

Json get_project(const std::string& pid) {
  Connection conn = connect();
  return conn.query_one("SELECT * FROM projects WHERE id = ?1", {pid});
}

Json create_project(const std::string& name, const std::string& root) {
  std::string pid = new_id("proj-", 10);
  double t = now();
  write_transaction([&](Connection& conn) {
    // ?4 is bound once and fills both time columns, so a new project starts with equal times, the
    // same ones the returned record carries.
    conn.execute("INSERT INTO projects (id, name, root, created_at, updated_at, pinned) VALUES (?1, ?2, ?3, ?4, ?4, 0)",
                 {pid, name, root, t});
  });
  return Json{{"id", pid}, {"name", name}, {"root", root}, {"created_at", t}, {"updated_at", t}, {"pinned", 0}};
}

void set_project_pinned(const std::string& pid, bool pinned) {
  write_transaction([&](Connection& conn) {
    // Stored as 1 or 0 so that "pinned DESC" in list_projects puts pinned projects first.
    conn.execute("UPDATE projects SET pinned = ?2 WHERE id = ?1", {pid, pinned ? 1 : 0});
  });
}

void set_project_name(const std::string& pid, const std::string& name) {
  write_transaction([&](Connection& conn) { conn.execute("UPDATE projects SET name = ?2 WHERE id = ?1", {pid, name}); });
}

void delete_project(const std::string& pid) {
  write_transaction([&](Connection& conn) {
    // Both deletes share one transaction, so a failure in the second cannot leave a project
    // stripped of its sessions.
    conn.execute("DELETE FROM sessions WHERE project_id = ?1", {pid});
    conn.execute("DELETE FROM projects WHERE id = ?1", {pid});
  });
}

// ---- conversations

constexpr const char* LIST_SESSIONS = "SELECT * FROM sessions WHERE project_id = ?1 ORDER BY updated_at DESC";

// The temporary connection lives until the end of the return statement, long enough for the query
// to fill the result.
Json list_sessions(const std::string& project_id) { return connect().query(LIST_SESSIONS, {project_id}); }

void append_sessions_json(std::string& out, const std::string& project_id) {
  connect().append_json(out, LIST_SESSIONS, {project_id});
}

Json create_session(const std::string& project_id, const std::string& title, const std::string& mode,
                    const std::string& model_id) {
  std::string sid = new_id("sess-", 12);
  double t = now();
  write_transaction([&](Connection& conn) {
    // The literals '' and 0 are repeated in the record returned below, so change them together.
    // Columns not named here take their table defaults and are absent from that record.
    conn.execute(
        "INSERT INTO sessions (id, project_id, title, mode, model_id, summary, created_at, updated_at, pinned) "
        "VALUES (?1, ?2, ?3, ?4, ?5, '', ?6, ?6, 0)",
        {sid, project_id, title, mode, model_id, t});
  });
  return Json{{"id", sid},     {"project_id", project_id}, {"title", title},  {"mode", mode}, {"model_id", model_id},
              {"summary", ""}, {"created_at", t},          {"updated_at", t}, {"pinned", 0}};
}

Json get_session(const std::string& sid) {
  Connection conn = connect();
  return conn.query_one("SELECT * FROM sessions WHERE id = ?1", {sid});
}

// Builds the SET list from the keys present in `fields`. Column names come from ALLOWED and values
// are bound, so no text from `fields` becomes part of the SQL.
void update_session(const std::string& sid, const Json& fields) {
  static const char* const ALLOWED[] = {
      "title", "mode", "model_id", "pinned", "summary", "compressed_upto", "last_prompt_tokens"};
  if (!fields.is_object()) return;
  std::string sets;
  // sid takes ?1, so after each push params.size() is the number of the value just added. Fields
  // title and pinned give "title = ?2, pinned = ?3, updated_at = ?4".
  Params params{sid};
  for (const char* key : ALLOWED) {
    if (!fields.contains(key)) continue;
    params.push_back(fields[key]);
    sets += std::string(key) + " = ?" + std::to_string(params.size()) + ", ";
  }
  // Must come before updated_at is added; otherwise a call with no accepted key would still move
  // the session up the list.
  if (sets.empty()) return;
  params.push_back(now());
  sets += "updated_at = ?" + std::to_string(params.size());
  write_transaction([&](Connection& conn) { conn.execute("UPDATE sessions SET " + sets + " WHERE id = ?1", params); });
}

void delete_session(const std::string& sid) {
  write_transaction([&](Connection& conn) {
    conn.execute("DELETE FROM messages WHERE session_id = ?1", {sid});
    conn.execute("DELETE FROM sessions WHERE id = ?1", {sid});
  });
}

// ---- messages

Json list_messages(const std::string& sid, int64_t limit, int64_t since_id) {
  Connection conn = connect();
  // Descending order makes LIMIT keep the newest rows, and the loop below turns them round. With
  // ids 1 to 10, since_id 4 and limit 3, the query gives 10, 9, 8 and the caller gets 8, 9, 10;
  // ids 5 to 7 are left out.
  Json rows = conn.query(
      "SELECT id, role, content, meta, created_at FROM messages WHERE session_id = ?1 AND id > ?2 "
      "ORDER BY id DESC LIMIT ?3",
      {sid, since_id, limit});
  Json out = Json::array();
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    Json row = std::move(*it);
    row["meta"] = detail::parse_or(row["meta"], Json::object());
    out.push_back(std::move(row));
  }
  return out;
}

int64_t add_message(const std::string& sid, const std::string& role, const std::string& content, const Json& meta) {
  double t = now();
  return write_transaction([&](Connection& conn) {
    conn.execute("INSERT INTO messages (session_id, role, content, meta, created_at) VALUES (?1, ?2, ?3, ?4, ?5)",
                 {sid, role, content, dump_json(meta.is_null() ? Json::object() : meta), t});
    // Read on the connection that did the INSERT, inside the same transaction, so an insert made
    // elsewhere cannot be mistaken for this one.
    int64_t id = conn.last_insert_id();
    conn.execute("UPDATE sessions SET updated_at = ?2 WHERE id = ?1", {sid, t});
    return id;
  });
}

// ---- runs

Json create_run(const std::string& session_id, const std::string& project_id, const std::string& mode,
                const std::string& prompt) {
  std::string rid = new_id("run-", 10);
  double t = now();
  write_transaction([&](Connection& conn) {
    // 'running' is the status mark_interrupted_runs looks for. The empty plan and agents texts
    // come out of list_runs as {} and [].
    conn.execute(
        "INSERT INTO runs (id, session_id, project_id, mode, prompt, status, plan_json, agents_json, created_at, "
        "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, 'running', '', '', ?6, ?6)",
        {rid, session_id, project_id, mode, prompt, t});
  });
  return Json{{"id", rid},        {"session_id", session_id}, {"project_id", project_id}, {"mode", mode},
              {"prompt", prompt}, {"status", "running"},      {"created_at", t}};
}

void update_run(const std::string& rid, const std::optional<std::string>& status, const std::optional<Json>& plan,
                const std::optional<Json>& agents) {
  // An empty status counts as not given, so it can never blank the stored one.
  bool has_status = status && !status->empty();
  if (!has_status && !plan && !agents) return;
  write_transaction([&](Connection& conn) {
    // Each given part has its own UPDATE, which leaves the columns of the other parts untouched;
    // the shared transaction makes them appear together.
    if (has_status) conn.execute("UPDATE runs SET status = ?2, updated_at = ?3 WHERE id = ?1", {rid, *status, now()});
    if (plan)
      conn.execute("UPDATE runs SET plan_json = ?2, updated_at = ?3 WHERE id = ?1", {rid, dump_json(*plan), now()});
    if (agents)
      conn.execute("UPDATE runs SET agents_json = ?2, updated_at = ?3 WHERE id = ?1", {rid, dump_json(*agents), now()});
  });
}

int64_t mark_interrupted_runs() {
  return write_transaction([&](Connection& conn) {
    // This cannot tell a live run from one left behind by an earlier process, so it belongs at a
    // moment when no run is in progress.
    return conn.execute("UPDATE runs SET status = 'interrupted', updated_at = ?1 WHERE status = 'running'", {now()});
  });
}

Json list_runs(const std::string& project_id, int64_t limit) {
  Connection conn = connect();
  Json rows = project_id.empty()
                  ? conn.query("SELECT * FROM runs ORDER BY created_at DESC LIMIT ?1", {limit})
                  : conn.query("SELECT * FROM runs WHERE project_id = ?1 ORDER BY created_at DESC LIMIT ?2",
                               {project_id, limit});
  for (Json& row : rows) {
    row["plan_json"] = detail::parse_or(row["plan_json"], Json::object());
    row["agents_json"] = detail::parse_or(row["agents_json"], Json::array());
  }
  return rows;
}

}  // namespace nimbra::db

/*
 * Stores and reads memories, audit entries, schedules, notes and extensions, and reports row
 * counts and data paths. Functions that take a Connection work on the caller's, while the others
 * open their own or go through a transaction helper. Memory search fetches a bounded set of rows
 * and ranks them in C++. For schedules, create_schedule stores the time worked out by compute_next
 * and due_schedules compares against it; moving next_run on after a run is up to the caller,
 * through update_schedule.
 */
#include "db/records.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <set>

#include "common/ids.h"
#include "common/text.h"
#include "common/time.h"
#include "config/paths.h"
#include "db/detail.h"
#include "platform/crt.h"

namespace nimbra::db {
namespace {

// Lower case over all of Unicode where the C library knows the mapping (ASCII otherwise).
std::string lower_text(std::string_view s) { return platform::lower_unicode(s); }

// Splits at runs of white space.
std::vector<std::string> split_blank(std::string_view s) {
  // Works on code points, so Unicode spaces separate words and a multi-byte character is never
  // cut. The empty check swallows repeated spaces: " a  b " gives "a" and "b".
  std::vector<std::string> out;
  std::u32string cur;
  for (char32_t c : utf8_decode(s)) {
    if (is_unicode_space(c)) {
      if (!cur.empty()) out.push_back(utf8_encode(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  // The last word has no space after it to trigger the push in the loop.
  if (!cur.empty()) out.push_back(utf8_encode(cur));
  return out;
}

// A null or text value counts as 0, which puts such a row last among equal scores in
// search_memories.
double number_of(const Json& v) { return v.is_number() ? v.get<double>() : 0.0; }

}  // namespace

// ---- memories

Json list_memories(const std::string& project_id) {
  Connection conn = connect();
  if (project_id.empty()) return conn.query("SELECT * FROM memories ORDER BY created_at DESC");
  return conn.query("SELECT * FROM memories WHERE project_id = ?1 ORDER BY created_at DESC", {project_id});
}

Json add_memory(const std::string& project_id, const std::string& content, const std::string& tags,
                const std::string& scope) {
  std::string mid = new_id("mem-", 10);
  double t = now();
  write_transaction([&](Connection& conn) {
    conn.execute(
        "INSERT INTO memories (id, project_id, scope, content, tags, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        {mid, project_id, scope, content, tags, t});
  });
  return Json{{"id", mid},    {"project_id", project_id}, {"scope", scope}, {"content", content},
              {"tags", tags}, {"created_at", t}};
}

void delete_memory(const std::string& mid) {
  write_transaction([&](Connection& conn) { conn.execute("DELETE FROM memories WHERE id = ?1", {mid}); });
}

// Scores each candidate by substring: one point for every distinct query word found in its content
// or tags, and three more if the whole query occurs in one piece. For "red car", the text "my red
// car" gets 1 + 1 + 3 = 5 and "car, red paint" gets 2. Rows without a point are dropped, so an
// empty query returns an empty array.
Json search_memories(Connection& conn, const std::string& project_id, const std::string& query, int64_t limit) {
  // Only the 200 newest rows of the project or of global scope are considered; an older memory is
  // not found however well it matches.
  Json candidates =
      conn.query("SELECT * FROM memories WHERE project_id = ?1 OR scope = 'global' ORDER BY created_at DESC LIMIT 200",
                 {project_id});
  std::string whole = lower_text(query);
  // A set, so a word repeated in the query earns its point once.
  std::set<std::string> terms;
  // One-character words earn no point of their own, but a query such as "c" can still match
  // through the whole-query test below.
  for (std::string& t : split_blank(whole))
    if (utf8_length(t) > 1) terms.insert(std::move(t));
  struct Scored {
    int score;
    double created_at;
    size_t index;
  };
  std::vector<Scored> scored;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const Json& m = candidates[i];
    // The space keeps the end of the content and the start of the tags from joining into a word
    // that neither contains.
    std::string text = lower_text(text_of(m.value("content", Json())) + " " + text_of(m.value("tags", Json())));
    int score = 0;
    for (const std::string& t : terms)
      if (text.find(t) != std::string::npos) ++score;
    if (!whole.empty() && text.find(whole) != std::string::npos) score += 3;
    // Keeps the position in `candidates` instead of a copy of the row, so that array must stay
    // unchanged until the results are picked.
    if (score > 0) scored.push_back({score, number_of(m.value("created_at", Json())), i});
  }
  // Best score first, then newest. The stable sort leaves full ties in the order the query gave.
  std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.created_at > b.created_at;
  });
  Json out = Json::array();
  for (const Scored& s : scored) {
    // Tested before the push, so a limit of zero or less yields an empty array.
    if (static_cast<int64_t>(out.size()) >= limit) break;
    out.push_back(candidates[s.index]);
  }
  return out;
}

// ---- audit

void add_audit(const std::string& action, const std::string& target, const std::string& detail,
               const std::string& status, const std::string& session_id, const std::string& project_id,
               const std::string& actor) {
  write_transaction([&](Connection& conn) {
    // Only the head of `detail` is stored, which bounds the size of each entry however long the
    // text passed in.
    conn.execute(
        "INSERT INTO audit (ts, action, target, detail, status, session_id, project_id, actor) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
        {now(), action, target, utf8_head(detail, 2000), status, session_id, project_id, actor});
  });
}

Json list_audit(int64_t limit, const std::string& project_id) {
  Connection conn = connect();
  // Ordered by id, not by ts, so a system clock set back does not reshuffle the entries.
  if (project_id.empty()) return conn.query("SELECT * FROM audit ORDER BY id DESC LIMIT ?1", {limit});
  return conn.query("SELECT * FROM audit WHERE project_id = ?1 ORDER BY id DESC LIMIT ?2", {project_id, limit});
}

// ---- schedules

Json list_schedules() {
  Connection conn = connect();
  return conn.query("SELECT * FROM schedules ORDER BY created_at DESC");
}

Json due_schedules(double now_ts) {
  Connection conn = connect();
  // Written as a negation so that a next_run that is null or text counts as due instead of being
  // skipped for good. With now_ts 1000, rows at 999 and 1000 are due and 1001 is not. The enabled
  // column is not tested here, so disabled rows come back too.
  return conn.query(
      "SELECT * FROM schedules WHERE NOT (typeof(next_run) IN ('integer', 'real') AND next_run > ?1) "
      "ORDER BY created_at DESC",
      {now_ts});
}

Json create_schedule(const std::string& name, const std::string& prompt, const std::string& project_id,
                     int64_t interval_minutes, const std::string& daily_at) {
  std::string sid = new_id("sch-", 10);
  double t = now();
  // Uses the same `t` as created_at, so an interval is measured from the moment of creation.
  double next = compute_next(interval_minutes, daily_at, t);
  write_transaction([&](Connection& conn) {
    conn.execute(
        "INSERT INTO schedules (id, name, prompt, project_id, interval_minutes, daily_at, enabled, last_run, next_run, "
        "last_status, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 1, 0, ?7, '', ?8)",
        {sid, name, prompt, project_id, interval_minutes, daily_at, next, t});
  });
  return Json{{"id", sid},
              {"name", name},
              {"prompt", prompt},
              {"project_id", project_id},
              {"interval_minutes", interval_minutes},
              {"daily_at", daily_at},
              {"enabled", 1},
              {"last_run", 0},
              {"next_run", next},
              {"last_status", ""},
              {"created_at", t}};
}

// A positive interval wins over daily_at: 15 minutes at now_ts 1000 gives 1000 + 900 = 1900.
// Otherwise daily_at is read as local hour and minute, and the result is its next occurrence.
// Empty or unreadable text, or a failed time conversion, falls back to one hour from now.
double compute_next(int64_t interval_minutes, const std::string& daily_at, double now_ts) {
  if (interval_minutes > 0) return now_ts + static_cast<double>(interval_minutes) * 60.0;
  if (daily_at.empty()) return now_ts + 3600;
  std::vector<std::string> parts = split(daily_at, ':');
  // Parts after the second are ignored, so "08:30:15" means 08:30.
  if (parts.size() < 2) return now_ts + 3600;
  auto hour = parse_whole(parts[0]);
  auto minute = parse_whole(parts[1]);
  constexpr int64_t LIMIT = 1000000;  // far beyond any sensible roll-over, well inside int
  // The bound protects the casts to int below. Values past the clock's range are let through and
  // mktime rolls them over: "25:10" becomes 01:10 on the next day.
  if (!hour || !minute || std::llabs(*hour) > LIMIT || std::llabs(*minute) > LIMIT) return now_ts + 3600;
  time_t base = static_cast<time_t>(std::floor(now_ts));
  std::tm tm{};
  if (!localtime_r(&base, &tm)) return now_ts + 3600;
  tm.tm_hour = static_cast<int>(*hour);
  tm.tm_min = static_cast<int>(*minute);
  tm.tm_sec = 0;
  tm.tm_isdst = -1;  // the daylight-saving rule of that moment, as the system determines it
  // Copied before the call because mktime rewrites its argument; the second attempt needs the hour
  // and minute as they were asked for.
  std::tm wanted = tm;
  // -1 is also a valid time, one second before the epoch, so only errno tells a failure apart. It
  // has to be cleared first, as a successful call need not reset it.
  errno = 0;
  time_t t = std::mktime(&tm);
  if (t == static_cast<time_t>(-1) && errno != 0) return now_ts + 3600;
  double candidate = static_cast<double>(t);
  // A time equal to now counts as past. With daily_at "09:00", a call at 08:59:59 gives today and
  // a call at 09:00:00 gives tomorrow, so a schedule that fires on the second is not due again at
  // once.
  if (candidate <= now_ts) {
    // The same wall-clock time on the next calendar day, under that day's daylight-saving rule (a
    // fixed 86400 seconds would be an hour off across a change).
    wanted.tm_mday += 1;
    wanted.tm_isdst = -1;
    errno = 0;
    // mktime also carries the day over the end of a month, so January 32 becomes February 1.
    t = std::mktime(&wanted);
    if (t == static_cast<time_t>(-1) && errno != 0) return now_ts + 3600;
    candidate = static_cast<double>(t);
  }
  return candidate;
}

// Works like an allow list: interval_minutes and daily_at are not accepted, and next_run changes
// only when the caller passes it, as nothing is recomputed here.
void update_schedule(const std::string& sid, const Json& fields) {
  static const char* const ALLOWED[] = {"name", "prompt", "enabled", "last_run", "next_run", "last_status"};
  if (!fields.is_object()) return;
  std::string sets;
  // The id holds ?1, so enabled and next_run together give "enabled = ?2, next_run = ?3".
  Params params{sid};
  for (const char* key : ALLOWED) {
    if (!fields.contains(key)) continue;
    params.push_back(fields[key]);
    sets += (sets.empty() ? "" : ", ") + std::string(key) + " = ?" + std::to_string(params.size());
  }
  if (sets.empty()) return;
  write_transaction([&](Connection& conn) { conn.execute("UPDATE schedules SET " + sets + " WHERE id = ?1", params); });
}

void delete_schedule(const std::string& sid) {
  write_transaction([&](Connection& conn) { conn.execute("DELETE FROM schedules WHERE id = ?1", {sid}); });
}

// ---- notes

Json list_notes(const std::string& project_id) {
  Connection conn = connect();
  if (project_id.empty()) return conn.query("SELECT * FROM notes ORDER BY updated_at DESC");
  return conn.query("SELECT * FROM notes WHERE project_id = ?1 ORDER BY updated_at DESC", {project_id});
}

Json upsert_note(const std::string& nid, const std::string& title, const std::string& content,
                 const std::string& project_id, const std::string& session_id, const std::string& audio_path) {
  std::string id = nid.empty() ? new_id("note-", 10) : nid;
  double t = now();
  write_transaction([&](Connection& conn) {
    // The lookup shares the transaction with the write, so the choice between UPDATE and INSERT
    // still holds when it is carried out. A non-empty id that is not in the table is inserted
    // under that id.
    bool exists = !conn.query_one("SELECT id FROM notes WHERE id = ?1", {id}).is_null();
    if (exists)
      conn.execute("UPDATE notes SET title = ?2, content = ?3, audio_path = ?4, updated_at = ?5 WHERE id = ?1",
                   {id, title, content, audio_path, t});
    else
      conn.execute(
          "INSERT INTO notes (id, title, content, project_id, session_id, audio_path, created_at, updated_at) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7)",
          {id, title, content, project_id, session_id, audio_path, t});
  });
  return Json{{"id", id},
              {"title", title},
              {"content", content},
              {"project_id", project_id},
              {"session_id", session_id},
              {"audio_path", audio_path},
              {"created_at", t},
              {"updated_at", t}};
}

void delete_note(const std::string& nid) {
  write_transaction([&](Connection& conn) { conn.execute("DELETE FROM notes WHERE id = ?1", {nid}); });
}

// ---- extensions

Json list_extensions() {
  Connection conn = connect();
  Json rows = conn.query("SELECT * FROM extensions ORDER BY installed_at DESC");
  // The parsed form is added under its own key and the raw manifest_json stays in the row. Text
  // that cannot be parsed gives an empty object, so one bad row does not spoil the list.
  for (Json& row : rows) row["manifest"] = detail::parse_or(row["manifest_json"], Json::object());
  return rows;
}

void set_extension_enabled(const std::string& eid, bool enabled) {
  write_transaction([&](Connection& conn) {
    conn.execute("UPDATE extensions SET enabled = ?2 WHERE id = ?1", {eid, enabled ? 1 : 0});
  });
}

void delete_extension(const std::string& eid) {
  write_transaction([&](Connection& conn) { conn.execute("DELETE FROM extensions WHERE id = ?1", {eid}); });
}

std::vector<std::string> extension_ids(Connection& conn) {
  std::vector<std::string> out;
  for (const Json& row : conn.query("SELECT id FROM extensions")) out.push_back(text_of(row["id"]));
  return out;
}

void register_extension(Connection& conn, const std::string& id, const std::string& name, const std::string& version,
                        const std::string& description, const std::string& path, const Json& manifest, bool enabled,
                        double installed_at) {
  // Replaces the whole row when the id exists, including enabled and installed_at, so a caller
  // that wants to keep those must pass the old values. No transaction is opened here; the write
  // belongs to whatever the caller has open on `conn`.
  conn.execute(
      "INSERT OR REPLACE INTO extensions (id, name, version, description, path, manifest_json, enabled, installed_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
      {id, name, version, description, path, dump_json(manifest), enabled ? 1 : 0, installed_at});
}

// ---- statistics and paths

Json stats() {
  // One read transaction gives all the counts the same view of the store, even while another
  // connection writes.
  return read_transaction([](Connection& conn) {
    // The tables that grow without bound have counters kept by triggers (see init_db); a store that
    // was not started up yet has none, and is counted row by row.
    Json kept = Json::object();
    // Looks for the table first, because selecting from a missing row_counts would fail the whole
    // call.
    if (!conn.query_one("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'row_counts'").is_null())
      for (Json& row : conn.query("SELECT name, n FROM row_counts")) kept[text_of(row["name"])] = std::move(row["n"]);
    Json out = Json::object();
    for (const char* table : {"sessions", "messages", "memories", "audit", "models", "extensions"}) {
      auto it = kept.find(table);
      // The fallback works per table, so one without a counter is still counted. Joining the name
      // into the SQL is possible because it comes from the fixed list above; a table name cannot
      // be bound as a parameter.
      Json n = it != kept.end() ? *it : conn.query_value(std::string("SELECT count(*) FROM ") + table);
      out[table] = read_whole(n).value_or(0);
    }
    return out;
  });
}

Json workspace_paths() {
  // The folders are only composed as strings under the data root; nothing here checks that they
  // exist.
  fs::path data = config::data_root();
  return Json{{"data", data.string()},
              {"db", database_path().string()},
              {"workspace", (data / "workspace").string()},
              {"logs", (data / "logs").string()},
              {"extensions", (data / "extensions").string()},
              {"recordings", (data / "recordings").string()}};
}

}  // namespace nimbra::db

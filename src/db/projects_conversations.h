#pragma once
// Projects, conversations (sessions), messages and runs. Each operation takes its own connection and
// runs in one transaction; records are Json objects keyed by column name. Ids that do not exist change
// nothing; getters answer null for them. Store failures throw db::Error. Any thread.
#include <cstdint>
#include <optional>
#include <string>

#include "common/json.h"

namespace nimbra::db {

// Projects: pinned first, then most recently updated.
Json list_projects();
Json get_project(const std::string& pid);  // null when absent
// New "proj-" id, both times now; {id, name, root, created_at, updated_at, pinned: 0}.
Json create_project(const std::string& name, const std::string& root);
// Pinning leaves updated_at alone.
void set_project_pinned(const std::string& pid, bool pinned);
// Renaming leaves updated_at alone too, so it never reorders the list.
void set_project_name(const std::string& pid, const std::string& name);
// Deletes the project's conversations, then the project (messages, runs and the rest stay).
void delete_project(const std::string& pid);

// Conversations of a project, most recently updated first.
Json list_sessions(const std::string& project_id);
// The same list as JSON text (what dump_json(list_sessions(...)) writes), added to the end of `out`,
// for answers that send it as it is: a project can hold many thousands of conversations.
void append_sessions_json(std::string& out, const std::string& project_id);
// {id, project_id, title, mode, model_id, summary: "", created_at, updated_at, pinned: 0}.
Json create_session(const std::string& project_id, const std::string& title = "新的对话",
                    const std::string& mode = "plan", const std::string& model_id = "");
Json get_session(const std::string& sid);  // the full record, or null
// Applies only title, mode, model_id, pinned, summary, compressed_upto, last_prompt_tokens (values as
// given) and sets updated_at to now; nothing is written when none of them is present.
void update_session(const std::string& sid, const Json& fields);
// Deletes the conversation's messages, then the conversation (its runs stay).
void delete_session(const std::string& sid);

// The `limit` newest messages with id > since_id, oldest first: {id, role, content, meta (parsed;
// {} when empty or unparsable), created_at}.
Json list_messages(const std::string& sid, int64_t limit = 500, int64_t since_id = 0);
// Stores the message (meta as JSON, {} when null) and moves the conversation's updated_at; the new id.
int64_t add_message(const std::string& sid, const std::string& role, const std::string& content,
                    const Json& meta = nullptr);

// New "run-" id, status "running"; {id, session_id, project_id, mode, prompt, status, created_at}.
Json create_run(const std::string& session_id, const std::string& project_id, const std::string& mode,
                const std::string& prompt);
// Stores a non-empty status, a given plan (as plan_json) and given agents (as agents_json), each with
// updated_at now; nothing given, nothing written.
void update_run(const std::string& rid, const std::optional<std::string>& status = std::nullopt,
                const std::optional<Json>& plan = std::nullopt, const std::optional<Json>& agents = std::nullopt);
// Every "running" run becomes "interrupted"; the count changed.
int64_t mark_interrupted_runs();
// Runs of the project (all when empty), newest first, plan_json and agents_json parsed ({} / []).
Json list_runs(const std::string& project_id = "", int64_t limit = 50);

}  // namespace nimbra::db

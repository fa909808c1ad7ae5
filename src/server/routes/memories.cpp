// The memory panel, the audit log, quick notes with their voice recordings, and minutes made from a
// note by a model (a local template when no model answers). These routes publish no events.
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "common/log.h"
#include "common/text.h"
#include "config/paths.h"
#include "db/models.h"
#include "db/records.h"
#include "db/settings_store.h"
#include "llm/client.h"
#include "platform/files.h"
#include "server/routes.h"
#include "server/routes/media.h"

namespace nimbra::server {

namespace fs = std::filesystem;

namespace {

constexpr int64_t AUDIT_LIMIT_MAX = 500;
// Bounds only what is sent to a model; the local template carries the whole transcript.
constexpr size_t MINUTES_TRANSCRIPT_LIMIT = 8000;
constexpr int MINUTES_MAX_TOKENS = 1200;
// Asks for topics, conclusions, action items and risks, drawn from the source text only.
// minutes_template lists the same four headings, so a change here belongs there too.
constexpr const char* MINUTES_INSTRUCTION =
    "把以下速记/会议记录整理成结构化纪要：议题、结论、行动项（负责人/时间）、风险。只依据原文，禁止编造。";
constexpr const char* RECORDING_NOTICE = "录音已保存；自动语音转写未内置，请在速记中补充文字后生成纪要。";

// Worked out on each call, so saving and playback both follow the current data_root().
fs::path recordings_dir() { return config::data_root() / "recordings"; }

// ---- memories

Response list_memories(const Request& req) {
  // A missing project_id is passed on as an empty string, the same as one sent empty.
  return json_response({{"memories", db::list_memories(req.query_str("project_id").value_or(""))}});
}

Response add_memory(const Request& req) {
  Json body = req.json_object();
  // Trimmed before the check, so content of nothing but white space is refused, and the stored
  // text has no outer blanks.
  std::string content = trim(read_text(body, "content"));
  if (content.empty()) return error_response("记忆内容为空");
  Json memory = db::add_memory(read_text(body, "project_id"), content, read_text(body, "tags"),
                               read_text(body, "scope", "project", Fallback::on_empty));
  return json_response({{"ok", true}, {"memory", memory}});
}

Response delete_memory(const Request& req) {
  // No result is examined, so the answer is ok even when no memory has this id.
  db::delete_memory(req.param("mid"));
  return json_response({{"ok", true}});
}

// ---- audit

// The newest entries, at most 500; a negative limit would mean no limit to the store, so it counts as 0.
Response list_audit(const Request& req) {
  // Without a usable value the limit is 200; 1000 becomes 500 and -5 becomes 0.
  int64_t limit = std::clamp<int64_t>(req.query_int("limit").value_or(200), 0, AUDIT_LIMIT_MAX);
  return json_response({{"audit", db::list_audit(limit, req.query_str("project_id").value_or(""))}});
}

// ---- notes

Response list_notes(const Request& req) {
  return json_response({{"notes", db::list_notes(req.query_str("project_id").value_or(""))}});
}

Response save_note(const Request& req) {
  Json body = req.json_object();
  // An empty id means a new note. Only the title has a visible default; the other fields are
  // stored as empty text when missing.
  Json note = db::upsert_note(read_text(body, "id"), read_text(body, "title", "未命名的速记", Fallback::on_empty),
                              read_text(body, "content"), read_text(body, "project_id"), read_text(body, "session_id"),
                              read_text(body, "audio_path"));
  return json_response({{"ok", true}, {"note", note}});
}

Response delete_note(const Request& req) {
  db::delete_note(req.param("nid"));
  return json_response({{"ok", true}});
}

Response save_recording(const Request& req) {
  Json body = req.json_object();
  std::string data = read_text(body, "data");
  if (data.empty()) return error_response("没有音频数据");
  std::string suffix = read_text(body, "suffix");
  // The suffix becomes part of a file name, so only these four exact spellings pass, which also
  // keeps slashes out. Anything else, ".WAV" included, is stored as ".webm" without converting the
  // bytes. All four are types that raw_file_headers sends inline, so playback works in the page.
  if (suffix != ".webm" && suffix != ".ogg" && suffix != ".wav" && suffix != ".mp3") suffix = ".webm";
  // Data that is not Base64 throws std::invalid_argument, which is not caught here; the audit
  // entry below is then never written.
  fs::path path = media::save_upload_base64(data, suffix, recordings_dir(), "rec");
  // The bare name is "rec-", digits and dashes, and one of the four suffixes, so it fits into the
  // URL below unescaped. play_recording looks it up in the same folder.
  std::string name = path.filename().string();
  db::add_audit("voice", name, "保存录音", "ok", read_text(body, "session_id"), "", "user");
  return json_response({{"ok", true},
                        {"path", path.string()},
                        {"url", "/api/audio/" + name},
                        {"transcribed", false},
                        {"notice", RECORDING_NOTICE}});
}

// Plays a recording back; only files that resolve below the recordings folder are served, and, as
// for raw workspace files, only audio and video inline and every answer sandboxed, so a page placed
// in the folder never runs with the service's origin.
Response play_recording(const Request& req) {
  const std::string& name = req.param("name");
  auto not_found = [] { return json_response({{"error", "not found"}}, 404); };
  // A std::string can hold a NUL, but C file calls stop at it, so the name checked and the name
  // opened could differ.
  if (name.empty() || name.find('\0') != std::string::npos) return not_found();
  fs::path folder = platform::resolve_path(recordings_dir());
  // Folder and target are both resolved before they are compared, so ".." and symbolic links are
  // judged by where they lead: "../x" ends up outside and is answered with 404.
  fs::path target = platform::resolve_path(folder / name);
  std::error_code ec;
  // A name such as "." resolves to the folder itself, hence the second test.
  bool below = platform::resolved_within(folder, target) && target != folder;
  // Outside, missing and not a regular file all get the same 404, so the answer does not tell
  // which it was. With `ec` a file system error reads as false instead of throwing.
  if (!below || !fs::is_regular_file(target, ec)) return not_found();
  // Uses the resolved name, so for a link the extension of its target decides the type, not that
  // of the requested name.
  media::RawHeaders h = media::raw_file_headers(target.filename().string());
  Response r;
  r.content_type = h.content_type;
  r.headers.push_back({"Content-Disposition", h.disposition});
  r.headers.push_back({"Content-Security-Policy", "sandbox"});
  // Only the path is handed on; the handler does not read the bytes itself.
  r.file = target;
  return r;
}

// ---- minutes

std::string minutes_template(const std::string& transcript) {
  // The empty strings become blank lines once joined, which Markdown needs between its blocks.
  return join({"## 会议纪要（本地模板）", "", "### 原始记录", transcript, "", "### 待整理", "- 议题：", "- 结论：",
               "- 行动项：", "- 风险：", "", "（未配置可用模型，无法自动归纳；以上为本地模板。）"},
              "\n");
}

// One client per stored model from its name, address, key, model and id only; the active model first.
std::vector<llm::LLMClient> minutes_clients() {
  Json models = db::list_run_models();
  std::string active = text_of(db::settings_now().value("active_model", Json("")));
  std::vector<llm::LLMClient> clients;
  for (const Json& m : models) {
    llm::ClientConfig c;
    c.name = text_of(m.value("name", Json("")));
    c.base_url = text_of(m.value("base_url", Json("")));
    c.api_key = text_of(m.value("api_key", Json("")));
    c.model = text_of(m.value("model", Json("")));
    c.model_id = text_of(m.value("id", Json("")));
    clients.emplace_back(std::move(c));
  }
  // Without the test for an empty choice, a stored model with an empty id would count as active
  // when none is chosen.
  auto it = std::find_if(clients.begin(), clients.end(),
                         [&](const llm::LLMClient& c) { return !active.empty() && c.model_id() == active; });
  // Moves the active client to the front and keeps the others in their stored order: [a, b, c]
  // with c active becomes [c, a, b]. A swap would upset the fallback order. With no match the list
  // stays as stored.
  if (it != clients.end()) std::rotate(clients.begin(), it, it + 1);
  return clients;
}

// Runs on the worker thread that took the request: the pool grows, so a slow model holds up no
// other request and not the event stream.
Response minutes(const Request& req) {
  Json body = req.json_object();
  std::string id = read_text(body, "id");
  Json note;
  for (const Json& n : db::list_notes())
    if (text_of(n.value("id", Json(""))) == id) {
      // A copy, because the list being searched is a temporary that is gone after the loop.
      note = n;
      break;
    }
  // `note` is still null when no id matched.
  if (!note.is_object()) return error_response("速记不存在");
  std::string transcript = trim(text_of(note.value("content", Json(""))));
  if (transcript.empty()) return error_response("速记正文为空，无法生成纪要（可先补充文字）");

  // Json::array makes this a list with one message. The limit applies to the transcript alone, so
  // the instruction is never cut.
  Json messages = Json::array(
      {{{"role", "user"},
        {"content", std::string(MINUTES_INSTRUCTION) + "\n\n" + utf8_head(transcript, MINUTES_TRANSCRIPT_LIMIT)}}});
  llm::CompleteOptions options;
  options.max_tokens = MINUTES_MAX_TOKENS;
  // Clients are tried in turn and the first that returns without throwing answers the request. A
  // failure is logged and leads to the next one; when all fail, or no model is stored, control
  // reaches the template below.
  for (const llm::LLMClient& client : minutes_clients()) {
    try {
      std::string text = client.complete(messages, options);
      return json_response({{"ok", true}, {"minutes", text}, {"model", client.name()}});
    } catch (const std::exception& e) {
      log::get("nimbra.server")->info("minutes model failed: {}", e.what());
    }
  }
  // Still ok, since the user gets something to fill in; "degraded" tells the client that no model
  // wrote the text, and no "model" is named.
  return json_response({{"ok", true}, {"degraded", true}, {"minutes", minutes_template(transcript)}});
}

// Shorthand for the table below. Its arguments are in another order than the members of Field,
// with `required` before `type`, so that string fields can leave the type out.
Field f(const char* name, bool required = false, const char* type = "string") { return Field{name, type, required}; }

}  // namespace

// In each row the first list holds query fields and the second body fields, which is why the POST
// rows carry an empty {} before theirs.
RouteTable routes_memories() {
  return {
      {"GET", "/api/memories", list_memories, "Long-term memories of a project, or all", {f("project_id")}},
      {"POST",
       "/api/memories",
       add_memory,
       "Add a long-term memory",
       {},
       {f("content", true), f("project_id"), f("tags"), f("scope")}},
      {"DELETE", "/api/memories/{mid}", delete_memory, "Delete a memory"},
      {"GET",
       "/api/audit",
       list_audit,
       "The newest audit log entries (at most 500)",
       {f("project_id"), f("limit", false, "integer")}},
      {"GET", "/api/notes", list_notes, "Quick notes of a project, or all", {f("project_id")}},
      {"POST",
       "/api/notes",
       save_note,
       "Save a quick note (new when it has no id)",
       {},
       {f("id"), f("title"), f("content"), f("project_id"), f("session_id"), f("audio_path")}},
      {"DELETE", "/api/notes/{nid}", delete_note, "Delete a note (its recording stays)"},
      {"POST",
       "/api/notes/audio",
       save_recording,
       "Store a voice recording sent as Base64",
       {},
       {f("data", true), f("suffix"), f("session_id")}},
      {"GET", "/api/audio/{name}", play_recording, "A stored recording's bytes"},
      {"POST", "/api/notes/minutes", minutes, "Turn a note into structured minutes with a model", {}, {f("id", true)}},
  };
}

}  // namespace nimbra::server

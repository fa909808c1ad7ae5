// Memories, the audit log, quick notes, recordings and minutes end to end: refusals, the audit rows
// that earlier routes write read back exactly, recordings stored and played back byte for byte, and
// minutes through the model chain with the local template when no model answers.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/text.h"
#include "db/connection.h"
#include "e2e/harness.h"
#include "fakes/chat_server.h"

using namespace nimbra;
using namespace nimbra::test;
using nimbra::fakes::ChatServer;
using nimbra::fakes::Reply;
namespace fs = std::filesystem;

namespace {

// Drives the service over HTTP, with a Service built per test, and mostly compares whole JSON
// values, so an extra or missing key fails as surely as a wrong value. The helpers build both
// sides of those comparisons: base64 encodes the uploads, templated and audit_row give the
// expected text and rows, and row strips what varies between runs. Where a model or an approval is
// involved, ChatServer fakes stand behind add_model and an event stream shows when a command has
// got far enough to go on. Steps within a test depend on their order, since later counts and
// newest-first checks include what earlier posts stored.
const std::vector<std::string> AUDIT_KEYS = {"id",     "ts",         "action",     "target", "detail",
                                             "status", "session_id", "project_id", "actor"};
// Ends in a blank line because the transcript follows it directly in the one user message the
// minutes request sends.
const std::string MINUTES_PROMPT =
    "把以下速记/会议记录整理成结构化纪要：议题、结论、行动项（负责人/时间）、风险。只依据原文，禁止编造。\n\n";

// Gives the keys in iteration order, so comparing with a list checks order as well as presence.
// The expected lists are not alphabetical and match only while Json keeps insertion order.
std::vector<std::string> keys_of(const Json& obj) {
  std::vector<std::string> keys;
  for (auto it = obj.begin(); it != obj.end(); ++it) keys.push_back(it.key());
  return keys;
}

// The transcript goes in whole here, unlike the model request, which carries just its head.
std::string templated(const std::string& transcript) {
  return "## 会议纪要（本地模板）\n\n### 原始记录\n" + transcript +
         "\n\n### 待整理\n- 议题：\n- 结论：\n- 行动项：\n- 风险：\n\n（未配置可用模型，无法自动归纳；以上为本地模板。）";
}

// The audit row without its id and time.
Json row(const Json& entry) {
  // Works on a copy because the entry is const and the caller may still compare its id.
  Json out = entry;
  out.erase("id");
  out.erase("ts");
  return out;
}

// The pairs follow AUDIT_KEYS without id and ts, which is the shape row() leaves. An empty sid or
// pid is expected as an empty string, not as null or a missing key.
Json audit_row(const std::string& action, const std::string& target, const std::string& detail,
               const std::string& status, const std::string& sid, const std::string& pid, const std::string& actor) {
  return {{"action", action},  {"target", target},  {"detail", detail}, {"status", status},
          {"session_id", sid}, {"project_id", pid}, {"actor", actor}};
}

// Standard base64 with padding. For example "a" is 0x61, so v is 0x610000; the top six bits give
// 24 (Y), the next six give 16 (Q), and the result is "YQ==".
std::string base64(const std::string& bytes) {
  static const char* A = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size because size() is unsigned, and size() - 2 would wrap round for inputs
  // shorter than two bytes. The loop leaves zero, one or two bytes over.
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts matter where char is signed: a byte of 0x80 or more would otherwise extend its
    // sign into the high bits and push v >> 18 past the end of the alphabet.
    unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
    out += {A[v >> 18], A[(v >> 12) & 63], A[(v >> 6) & 63], A[v & 63]};
  }
  // The 256-byte recording ends here: 85 full groups take 255 bytes, one is left, and two padding
  // signs complete the last four characters.
  if (bytes.size() - i == 1) {
    unsigned v = (unsigned char)bytes[i] << 16;
    out += {A[v >> 18], A[(v >> 12) & 63], '=', '='};
  } else if (bytes.size() - i == 2) {
    // Two bytes are 16 bits, so the third character holds the last four of them followed by two
    // zero bits, and one padding sign is enough.
    unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
    out += {A[v >> 18], A[(v >> 12) & 63], A[(v >> 6) & 63], '='};
  }
  return out;
}

// The key and model name are derived from the id, so a recorded request shows which model it was
// meant for. The reasoning effort is set so that the minutes test can prove it is left out of the
// request.
void add_model(const Service& svc, const std::string& id, const std::string& base_url, const std::string& name = "") {
  Json r = svc.post("/api/models", {{"id", id},
                                    {"name", name.empty() ? id : name},
                                    {"base_url", base_url},
                                    {"api_key", "k-" + id},
                                    {"model", "m-" + id},
                                    {"context_window", 32768},
                                    {"reasoning_efforts", Json::array({"high"})},
                                    {"reasoning_effort", "high"}})
               .json();
  // A fatal assertion needs a void function and returns from this helper alone; the calling test
  // records the failure but carries on.
  ASSERT_EQ(r["ok"], true) << r;
}

}  // namespace

TEST(NotesApi, MemoriesAreListedAddedAndDeleted) {
  Service svc;
  // A missing, a blank and a null content all get the same refusal, and the later listing shows
  // that none of them was stored.
  for (Json body : {Json::object(), Json{{"content", "  \n\t "}}, Json{{"content", nullptr}}})
    EXPECT_EQ(svc.post("/api/memories", body).json(), (Json{{"ok", false}, {"error", "记忆内容为空"}})) << body;
  // The padded content comes back trimmed, and the omitted scope and tags come back as "project"
  // and an empty string.
  Json a = svc.post("/api/memories", {{"content", "  用 redis 做缓存 "}, {"project_id", "proj-default"}}).json();
  ASSERT_EQ(a["ok"], true) << a;
  EXPECT_EQ(keys_of(a["memory"]),
            (std::vector<std::string>{"id", "project_id", "scope", "content", "tags", "created_at"}));
  EXPECT_EQ(a["memory"]["content"], "用 redis 做缓存");
  EXPECT_EQ(a["memory"]["scope"], "project");
  EXPECT_EQ(a["memory"]["tags"], "");
  EXPECT_EQ(a["memory"]["id"].get<std::string>().size(), 14u);
  // A scope is stored as sent, without being checked against a fixed set.
  Json b = svc.post("/api/memories", {{"content", "全局"}, {"project_id", "proj-x"}, {"tags", "t1"}, {"scope", "odd"}})
               .json()["memory"];
  EXPECT_EQ(b["scope"], "odd");
  EXPECT_EQ(b["tags"], "t1");

  EXPECT_EQ(svc.get("/api/memories").json()["memories"], Json::array({b, a["memory"]})) << "newest first";
  EXPECT_EQ(svc.get("/api/memories?project_id=proj-default").json()["memories"], Json::array({a["memory"]}));
  EXPECT_EQ(svc.del("/api/memories/" + b["id"].get<std::string>()).json(), (Json{{"ok", true}}));
  // Deleting an unknown id also answers ok, so that answer does not prove a removal; the listing
  // that follows does.
  EXPECT_EQ(svc.del("/api/memories/mem-absent").json(), (Json{{"ok", true}}));
  EXPECT_EQ(svc.get("/api/memories").json()["memories"], Json::array({a["memory"]}));
}

TEST(NotesApi, AuditShowsWhatEarlierRoutesWroteAndCapsItsLimit) {
  // Declared before the service and therefore destroyed after it, so the endpoint is still there
  // while the service shuts down.
  ChatServer fake;
  Service svc;
  std::string sid = svc.get("/api/bootstrap").json()["sessions"][0]["id"];
  // The stream is opened and its hello awaited before the command is posted, so the approval event
  // cannot go by unseen.
  auto sse = svc.events();
  ASSERT_TRUE(sse->wait_for("hello", 5));

  add_model(svc, "A", fake.base_url());
  // A command through the terminal under the standard level asks first; the user allows it.
  std::string command = std::string(NIMBRA_TEST_CHILD) + " out hi";
  // This post returns a run_id while the command still waits for approval, which is why the rest
  // is followed through events.
  Json started = svc.post("/api/terminal", {{"session_id", sid}, {"command", command}}).json();
  auto approval = sse->wait_for("approval", 10);
  ASSERT_TRUE(approval);
  EXPECT_EQ((*approval)["data"]["run_id"], started["run_id"]);
  ASSERT_EQ(svc.post("/api/approvals/" + (*approval)["data"]["id"].get<std::string>(), {{"decision", "allow"}}).json(),
            (Json{{"ok", true}}));
  // The command runs apart from the request that started it, so its result is awaited before the
  // audit is read.
  auto result = sse->wait_for("tool_result", 20);
  ASSERT_TRUE(result);
  ASSERT_EQ((*result)["data"]["ok"], true) << *result;

  Json audit = svc.get("/api/audit").json();
  EXPECT_EQ(keys_of(audit), std::vector<std::string>{"audit"});
  // One row each for saving the model, the approval and the command. An exact count also shows
  // that the bootstrap request wrote none.
  ASSERT_EQ(audit["audit"].size(), 3u) << audit;
  for (const auto& e : audit["audit"]) {
    EXPECT_EQ(keys_of(e), AUDIT_KEYS);
    EXPECT_TRUE(e["id"].is_number_integer());
    EXPECT_TRUE(e["ts"].is_number());
  }
  EXPECT_GT(audit["audit"][0]["id"], audit["audit"][1]["id"]) << "newest first";
  EXPECT_EQ(row(audit["audit"][0]),
            audit_row("exec", command, "退出码 0，输出 3 字符", "ok", sid, "proj-default", "agent"));
  EXPECT_EQ(row(audit["audit"][1]), audit_row("approval", "执行终端命令", "用户批准", "approved", sid, "", "agent"));
  EXPECT_EQ(row(audit["audit"][2]), audit_row("model", "A", "保存模型 m-A", "ok", "", "", "agent"));
  // The approval and model rows have an empty project_id, so the filter leaves just the command's
  // row.
  EXPECT_EQ(svc.get("/api/audit?project_id=proj-default").json()["audit"], Json::array({audit["audit"][0]}));

  // The limit is capped at 500, and a negative one does not lift the cap.
  db::set_database_path(fs::path(svc.data_dir()) / "nimbra.db");
  // Written straight into the service's own database file, in one transaction. With the three rows
  // above this makes 513, enough to exceed the cap.
  db::write_transaction([](db::Connection& conn) {
    for (int i = 0; i < 510; ++i)
      conn.execute(
          "INSERT INTO audit (ts, action, target, detail, status, session_id, project_id, actor) "
          "VALUES (?1, 'file', 't', 'd', 'ok', '', '', 'user')",
          {1000.0 + i});
  });
  EXPECT_EQ(svc.get("/api/audit?limit=1000").json()["audit"].size(), 500u);
  // SQLite takes a negative LIMIT as no limit, so passing -1 through unchanged would return all
  // 513 rows; the expected result is none.
  EXPECT_EQ(svc.get("/api/audit?limit=-1").json()["audit"].size(), 0u);
  EXPECT_EQ(svc.get("/api/audit?limit=2").json()["audit"].size(), 2u);
  // Without a limit the default is 200, while a limit that is not a number is rejected instead of
  // falling back to it.
  EXPECT_EQ(svc.get("/api/audit").json()["audit"].size(), 200u);
  EXPECT_EQ(svc.get("/api/audit?limit=many").status, 422);
}

TEST(NotesApi, NotesAreSavedListedAndDeleted) {
  Service svc;
  Json n = svc.post("/api/notes", {{"content", "第一条"}, {"project_id", "proj-default"}}).json();
  ASSERT_EQ(n["ok"], true) << n;
  Json note = n["note"];
  EXPECT_EQ(keys_of(note), (std::vector<std::string>{"id", "title", "content", "project_id", "session_id", "audio_path",
                                                     "created_at", "updated_at"}));
  EXPECT_EQ(note["title"], "未命名的速记");
  EXPECT_EQ(note["id"].get<std::string>().rfind("note-", 0), 0u);
  // An empty title is treated like a missing one. This post also creates the second note that the
  // later count of two and the ordering check rely on.
  EXPECT_EQ(svc.post("/api/notes", {{"title", ""}}).json()["note"]["title"], "未命名的速记");

  // Saving again under the same id updates it and keeps its project.
  Json again = svc.post("/api/notes", {{"id", note["id"]},
                                       {"title", "标题"},
                                       {"content", "改"},
                                       {"project_id", "p2"},
                                       {"audio_path", "/api/audio/rec-1.webm"}})
                   .json()["note"];
  EXPECT_EQ(again["id"], note["id"]);
  Json listed = svc.get("/api/notes?project_id=proj-default").json()["notes"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["title"], "标题");
  EXPECT_EQ(listed[0]["content"], "改");
  // The update sent p2, yet the note is still found under its first project, while title, content
  // and audio_path have been replaced.
  EXPECT_EQ(listed[0]["project_id"], "proj-default");
  EXPECT_EQ(listed[0]["audio_path"], "/api/audio/rec-1.webm");
  EXPECT_EQ(svc.get("/api/notes").json()["notes"].size(), 2u);
  // This note was created first, so it leads the list because saving it again moved it ahead of
  // the untitled one.
  EXPECT_EQ(svc.get("/api/notes").json()["notes"][0]["id"], note["id"]) << "most recently saved first";
  EXPECT_EQ(svc.del("/api/notes/" + note["id"].get<std::string>()).json(), (Json{{"ok", true}}));
  EXPECT_EQ(svc.get("/api/notes?project_id=proj-default").json()["notes"], Json::array());
}

TEST(NotesApi, RecordingsAreStoredAndPlayedBackConfinedToTheirFolder) {
  Service svc;
  std::string sid = svc.get("/api/bootstrap").json()["sessions"][0]["id"];
  // Resolved to a canonical path because the returned paths are compared as text, and a symlink in
  // the data directory's path would make equal folders look different.
  std::string recordings = fs::canonical(svc.data_dir()).string() + "/recordings";
  for (Json body : {Json::object(), Json{{"data", ""}}, Json{{"data", nullptr}}})
    EXPECT_EQ(svc.post("/api/notes/audio", body).json(), (Json{{"ok", false}, {"error", "没有音频数据"}}));

  std::string bytes;
  // Covers all byte values, including zero, line breaks and invalid UTF-8, so any handling of the
  // recording as text would change it.
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  // The suffix sent and the suffix stored are separate because an unaccepted one is replaced: .exe
  // and an empty suffix both end as .webm.
  struct Case {
    std::string data, suffix, stored_suffix, type;
  };
  // The first case is a data URL with a codecs parameter, so everything up to the comma must be
  // dropped before decoding; the others are bare base64.
  std::vector<Case> cases = {
      {"data:audio/webm;codecs=opus;base64," + base64(bytes), ".webm", ".webm", "video/webm"},
      {base64(bytes), ".ogg", ".ogg", "audio/ogg"},
      {base64(bytes), ".wav", ".wav", "audio/x-wav"},
      {base64(bytes), ".mp3", ".mp3", "audio/mpeg"},
      {base64(bytes), ".exe", ".webm", "video/webm"},
      {base64(bytes), "", ".webm", "video/webm"},
  };
  std::set<std::string> names;
  for (const auto& c : cases) {
    Json r = svc.post("/api/notes/audio", {{"data", c.data}, {"suffix", c.suffix}, {"session_id", sid}}).json();
    EXPECT_EQ(keys_of(r), (std::vector<std::string>{"ok", "path", "url", "transcribed", "notice"})) << r;
    std::string path = r["path"];
    std::string name = fs::path(path).filename().string();
    EXPECT_EQ(fs::path(path).parent_path().string(), recordings);
    EXPECT_EQ(fs::path(name).extension().string(), c.stored_suffix);
    EXPECT_EQ(name.rfind("rec-", 0), 0u) << name;
    EXPECT_EQ(r["url"], "/api/audio/" + name);
    EXPECT_EQ(r["transcribed"], false);
    EXPECT_EQ(r["notice"], "录音已保存；自动语音转写未内置，请在速记中补充文字后生成纪要。");
    EXPECT_TRUE(names.insert(name).second) << "a name is never reused: " << name;
    // The file is read from disk before it is fetched through the route, which tells a storing
    // error from a serving one.
    EXPECT_EQ(read_file(path), bytes);
    auto played = svc.get(r["url"].get<std::string>());
    EXPECT_EQ(played.status, 200);
    EXPECT_EQ(played.body, bytes) << "byte for byte";
    EXPECT_EQ(played.header("Content-Type"), c.type);
    EXPECT_EQ(played.header("Content-Security-Policy"), "sandbox");
    // Uploads in this loop run one after another, so the newest audit row belongs to the one just
    // made.
    Json audit = svc.get("/api/audit?limit=1").json()["audit"][0];
    EXPECT_EQ(row(audit), audit_row("voice", name, "保存录音", "ok", sid, "", "user"));
  }

  // Many uploads at once, some in the same millisecond: every one keeps its own file.
  std::vector<std::thread> threads;
  // Sized before the threads start and not changed after, so each thread can write its own element
  // without a lock.
  std::vector<std::string> paths(12);
  // The index is captured by value because the loop goes on changing it. Each upload is a
  // different letter, from a to l, so swapped or overwritten files show up in the contents.
  for (size_t i = 0; i < paths.size(); ++i)
    threads.emplace_back([&, i] {
      // A refused upload leaves an empty path here, to be reported by the checks after the join
      // rather than inside the thread.
      paths[i] = svc.post("/api/notes/audio", {{"data", base64(std::string(1, static_cast<char>('a' + i)))}})
                     .json()
                     .value("path", "");
    });
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < paths.size(); ++i) {
    EXPECT_TRUE(names.insert(paths[i]).second) << paths[i];
    EXPECT_EQ(read_file(paths[i]), std::string(1, static_cast<char>('a' + i)));
  }

  // A page placed in the folder is never served as a page.
  write_file(recordings + "/page.html", "<script>fetch('/api/settings')</script>");
  auto page = svc.get("/api/audio/page.html");
  EXPECT_EQ(page.status, 200);
  // The unknown type and the attachment header make a browser download the file instead of running
  // its script under the service's own origin.
  EXPECT_EQ(page.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(page.header("Content-Disposition"), "attachment; filename=\"page.html\"");
  EXPECT_EQ(page.header("Content-Security-Policy"), "sandbox");

  write_file(svc.data_dir() + "/secret.webm", "secret");
  // The link has an accepted suffix and lies inside the folder, so only resolving it reveals that
  // its target is outside.
  fs::create_symlink(svc.data_dir() + "/secret.webm", recordings + "/link.webm");
  fs::create_directories(recordings + "/sub");
  // Decoded, these include ../secret.webm, the parent folder itself and an absolute path; sub
  // exists but is a directory, not a file.
  for (const char* name : {"missing.webm", "..%2Fsecret.webm", "%2E%2E", "link.webm", "sub", "%2Fetc%2Fpasswd"}) {
    auto r = svc.get(std::string("/api/audio/") + name);
    EXPECT_EQ(r.status, 404) << name;
    // Names with a slash never reach the route (the router answers them); the others are refused by it.
    if (r.body.find("detail") == std::string::npos) {
      EXPECT_EQ(r.json(), (Json{{"error", "not found"}})) << name;
    }
  }
  // Checked again without the condition above, so these two must get the route's own answer and
  // not the router's.
  EXPECT_EQ(svc.get("/api/audio/missing.webm").json(), (Json{{"error", "not found"}}));
  EXPECT_EQ(svc.get("/api/audio/link.webm").json(), (Json{{"error", "not found"}}));

  // Undecodable data gives a server error, unlike missing data, which is refused with ok false.
  EXPECT_EQ(svc.post("/api/notes/audio", {{"data", "not base64!"}}).status, 500);
}

TEST(NotesApi, MinutesComeFromTheFirstModelThatAnswersElseTheTemplate) {
  ChatServer down;  // every request fails
  down.set_default(Reply::error(500, R"({"error":{"message":"boom"}})"));
  ChatServer up;
  Service svc;
  EXPECT_EQ(svc.post("/api/notes/minutes", {{"id", "note-absent"}}).json(),
            (Json{{"ok", false}, {"error", "速记不存在"}}));
  // A note with blank content can be saved; it is the minutes request that refuses it.
  std::string blank = svc.post("/api/notes", {{"content", " \n "}}).json()["note"]["id"];
  EXPECT_EQ(svc.post("/api/notes/minutes", {{"id", blank}}).json(),
            (Json{{"ok", false}, {"error", "速记正文为空，无法生成纪要（可先补充文字）"}}));

  std::string transcript;
  // Makes 10000 characters but 20000 bytes in UTF-8, since half are three bytes long, so a cut
  // counted in bytes differs from one counted in characters. It starts with a letter and ends with
  // 议, so trimming the padded note restores exactly this string.
  for (int i = 0; i < 10000; ++i) transcript += i % 100 == 50 ? "\n" : (i % 2 ? "议" : "a");
  std::string nid = svc.post("/api/notes", {{"content", "  " + transcript + "  "}}).json()["note"]["id"];

  // No model: the local template with the whole transcript.
  EXPECT_EQ(svc.post("/api/notes/minutes", {{"id", nid}}).json(),
            (Json{{"ok", true}, {"degraded", true}, {"minutes", templated(transcript)}}));

  // Two models, the active one failing: the other answers and is named.
  add_model(svc, "A", up.base_url(), "后备");
  add_model(svc, "B", down.base_url(), "主力");
  // B was added second and is made active, so trying it first shows that activation outranks the
  // order of adding.
  ASSERT_EQ(svc.post("/api/models/activate", {{"id", "B"}}).json()["ok"], true);
  // Queued for one request. The padding shows that the model's answer is trimmed, and the model
  // reported back is its display name, not its id.
  up.push(Reply::text("  纪要正文  "));
  EXPECT_EQ(svc.post("/api/notes/minutes", {{"id", nid}}).json(),
            (Json{{"ok", true}, {"minutes", "纪要正文"}, {"model", "后备"}}));
  // An exact count of one shows that the failing model is not retried before the next is asked.
  ASSERT_EQ(down.request_count(), 1u) << "the active model is tried first, once";
  ASSERT_EQ(up.request_count(), 1u);
  Json sent = up.requests()[0].json;
  EXPECT_EQ(sent["model"], "m-A");
  EXPECT_EQ(sent["max_tokens"], 1200);
  EXPECT_EQ(sent["temperature"], 0.2);
  EXPECT_FALSE(sent.contains("tools"));
  EXPECT_FALSE(sent.contains("reasoning_effort")) << "no reasoning settings for minutes";
  EXPECT_EQ(up.requests()[0].header("Authorization"), "Bearer k-A");
  EXPECT_EQ(sent["messages"],
            Json::array({{{"role", "user"}, {"content", MINUTES_PROMPT + utf8_head(transcript, 8000)}}}));
  // The answer does not mention the failed model, so the log is where that failure can be seen.
  EXPECT_NE(svc.log_tail(20000).find("minutes model failed: "), std::string::npos);

  // Every model failing ends in the template too.
  up.set_default(Reply::error(401, R"({"error":{"message":"bad key"}})"));
  Json degraded = svc.post("/api/notes/minutes", {{"id", nid}}).json();
  EXPECT_EQ(degraded["degraded"], true);
  EXPECT_EQ(degraded["minutes"], templated(transcript));
}

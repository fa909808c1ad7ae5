// The workspace file routes end to end on a fixture workspace (a GBK file, a CR LF file, nested
// folders, 150 files, links that point outside): tree, read, abbreviated paths, raw bytes and their
// headers, save, folders, rename, delete, bulk replace, diff, picked files and the terminal box.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/harness.h"

using namespace nimbra;
using namespace nimbra::test;
namespace fs = std::filesystem;

namespace {

// Refusal messages go on to name the resolved path after this prefix, so most checks compare only
// the start; the raw route's 403 case spells out the full text.
const std::string OUTSIDE_PREFIX = "路径在工作区之外：";
const std::string GBK_TEXT = "\xD6\xD0\xCE\xC4 needle\n";  // "中文 needle" in GBK

// Returns the keys in iteration order. The expected lists are not alphabetical (ok, entries, root,
// truncated), so comparing against them pins the order of keys in an answer as well as the set.
std::vector<std::string> keys_of(const Json& obj) {
  std::vector<std::string> keys;
  for (auto it = obj.begin(); it != obj.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Percent-encodes byte by byte, so "中" (E4 B8 AD) becomes %E4%B8%AD and a space becomes %20. "/"
// stays bare, while "&", "=" and "%" are escaped and cannot split or distort the query.
std::string url_encode(const std::string& s) {
  static const char HEX[] = "0123456789ABCDEF";
  std::string out;
  // The bytes must be unsigned: with a signed char, anything from 0x80 up would be negative, which
  // is undefined for isalnum and would index HEX before its start.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out;
}

// A refusal of this kind is an ordinary 200 answer with ok false. The whole object is compared, so
// an extra key fails the check too.
void expect_refused(const HttpResult& r, const std::string& error) {
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json(), (Json{{"ok", false}, {"error", error}})) << r.body;
}

void expect_outside(const HttpResult& r) {
  EXPECT_EQ(r.status, 200) << r.body;
  Json j = r.json();
  EXPECT_EQ(j["ok"], false) << r.body;
  // rfind with position 0 can match only at the very start, so this is a prefix test. A missing
  // error field yields "" and fails the expectation instead of throwing.
  EXPECT_EQ(j.value("error", "").rfind(OUTSIDE_PREFIX, 0), 0u) << r.body;
}

// A service with a project on a fixture workspace and a conversation in it; outside access is off.
class FilesApi : public ::testing::Test {
 protected:
  // Runs before each test, so each one gets its own service, folders, project and conversation and
  // may change them freely. A failed ASSERT here keeps the test body from running.
  void SetUp() override {
    ServiceOptions o;
    // "~" in the picked-file routes resolves against this HOME, which keeps those tests inside a
    // temporary folder.
    o.env["HOME"] = home_.path.string();
    svc_ = std::make_unique<Service>(o);
    // Expected answers and audit entries contain full resolved paths built from root_ and
    // outside_. If the temporary folder were itself reached through a link, the unresolved
    // spelling would not match.
    root_ = fs::canonical(ws_.path.string()).string();
    outside_ = fs::canonical(out_.path.string()).string();
    write_file(root_ + "/gbk.txt", GBK_TEXT);
    write_file(root_ + "/crlf.txt", "one\r\nneedle two\r\nthree needle\r\n");
    fs::create_directories(root_ + "/nested/a/b");
    write_file(root_ + "/nested/a/b/deep.txt", "needle deep");
    fs::create_directories(root_ + "/many");
    for (int i = 0; i < 150; ++i) {
      char name[32];
      // Three padded digits make name order equal number order, which lets the tree test expect
      // f000 first and f099 as the hundredth.
      std::snprintf(name, sizeof name, "/many/f%03d.txt", i);
      write_file(root_ + name, "x");
    }
    write_file(outside_ + "/secret.txt", "needle secret");
    // One link to a file and one to a folder, because the tree treats them differently: the folder
    // link shows up in a listing, the file link does not.
    fs::create_symlink(outside_ + "/secret.txt", root_ + "/out.txt");
    fs::create_symlink(outside_, root_ + "/outdir");

    Json p = svc_->post("/api/projects", {{"root", root_}, {"name", "fixture"}}).json();
    ASSERT_EQ(p["ok"], true) << p;
    pid_ = p["project"]["id"].get<std::string>();
    Json s = svc_->post("/api/sessions", {{"project_id", pid_}}).json();
    sid_ = s["session"]["id"].get<std::string>();
    // With this off, paths that resolve outside the root are refused. The tests that expect such
    // refusals depend on it.
    ASSERT_EQ(svc_->post("/api/settings", {{"allow_outside_workspace", false}}).json()["ok"], true);
  }

  // The path is encoded here but extra is appended as it stands, so it must begin with "&" and
  // already be valid query text.
  HttpResult get(const std::string& route, const std::string& path, const std::string& extra = "") const {
    return svc_->get(route + "?session_id=" + sid_ + "&path=" + url_encode(path) + extra);
  }
  // Takes the body by value and sets session_id last, overwriting one given by the caller. Tests
  // that need an unknown conversation therefore post through svc_ directly.
  HttpResult post(const std::string& route, Json body) const {
    body["session_id"] = sid_;
    return svc_->post(route, body);
  }
  // The newest audit entry.
  Json last_audit() const { return svc_->get("/api/audit?limit=1").json()["audit"][0]; }

  // Members are destroyed in reverse order of declaration, so the service goes down before the
  // folders it works in. Keep svc_ below these.
  TempDir home_, ws_, out_;
  std::unique_ptr<Service> svc_;
  std::string root_, outside_, pid_, sid_;
};

}  // namespace

TEST_F(FilesApi, TreeListsThroughTheToolAndRefusesWhatTheToolRefuses) {
  auto r = svc_->get("/api/files/tree?session_id=" + sid_);
  ASSERT_EQ(r.status, 200) << r.body;
  Json j = r.json();
  EXPECT_EQ(keys_of(j), (std::vector<std::string>{"ok", "entries", "root", "truncated"}));
  EXPECT_EQ(j["ok"], true);
  // No path was sent, so the listing starts at the workspace root, reported as ".".
  EXPECT_EQ(j["root"], ".");
  EXPECT_EQ(j["truncated"], false);
  std::vector<std::string> paths;
  for (const auto& e : j["entries"]) paths.push_back(e["path"]);
  // The folder link is listed, never entered; the file link to outside is passed over.
  EXPECT_NE(std::find(paths.begin(), paths.end(), "outdir"), paths.end());
  EXPECT_EQ(std::find(paths.begin(), paths.end(), "outdir/secret.txt"), paths.end());
  EXPECT_EQ(std::find(paths.begin(), paths.end(), "out.txt"), paths.end());
  EXPECT_NE(std::find(paths.begin(), paths.end(), "nested/a"), paths.end());
  EXPECT_EQ(std::find(paths.begin(), paths.end(), "nested/a/b"), paths.end()) << "depth 2 lists two folder levels";

  // 150 files in one folder: the first 100 by name.
  j = get("/api/files/tree", "many", "&depth=1").json();
  ASSERT_EQ(j["entries"].size(), 100u) << j;
  EXPECT_EQ(j["entries"][0]["path"], "many/f000.txt");
  EXPECT_EQ(j["entries"][99]["path"], "many/f099.txt");
  EXPECT_EQ(j["root"], "many");

  expect_refused(get("/api/files/tree", "nope"), "路径不存在：nope");
  expect_outside(get("/api/files/tree", "../"));
  // The link may appear as an entry of its parent, yet asking to list it is refused because it
  // resolves to a folder outside the root.
  expect_outside(get("/api/files/tree", "outdir"));

  // A missing session_id and a depth that is not a number are rejected as bad parameters with 422;
  // a well-formed but unknown session gets as far as the lookup and ends in 500.
  EXPECT_EQ(svc_->get("/api/files/tree").status, 422);
  EXPECT_EQ(svc_->get("/api/files/tree?session_id=" + sid_ + "&depth=two").status, 422);
  EXPECT_EQ(svc_->get("/api/files/tree?session_id=sess-unknown").status, 500);
}

TEST_F(FilesApi, ReadDecodesAndRefuses) {
  Json j = get("/api/files/read", "gbk.txt").json();
  // size counts the bytes on disk: 4 for the two GBK characters plus 8 for " needle\n", 12 in all,
  // although the decoded text takes 14 in UTF-8. The final newline does not start a second line,
  // and encoding says UTF-8 even for this GBK file.
  EXPECT_EQ(j, (Json{{"ok", true},
                     {"path", "gbk.txt"},
                     {"content", "中文 needle\n"},
                     {"lines", 1},
                     {"size", GBK_TEXT.size()},
                     {"encoding", "UTF-8"}}));
  EXPECT_EQ(get("/api/files/read", "crlf.txt").json()["content"], "one\r\nneedle two\r\nthree needle\r\n");
  // This refusal carries is_dir as well, so expect_refused, which allows just ok and error, would
  // fail on it.
  EXPECT_EQ(get("/api/files/read", "nested").json(),
            (Json{{"ok", false}, {"is_dir", true}, {"error", "这是目录，请使用目录浏览"}}));
  // 4 MiB is 4194304 bytes, over the 3MB limit whether a megabyte is counted in powers of ten or
  // of two.
  write_file(root_ + "/big.txt", std::string(4 * 1024 * 1024, 'a'));
  expect_refused(get("/api/files/read", "big.txt"), "文件超过 3MB，请使用文件浏览器分段查看");
  expect_refused(get("/api/files/read", "missing.txt"), "文件不存在：missing.txt");
  // The link lies inside the workspace, but its target decides; the next check reaches the same
  // file by its absolute path.
  expect_outside(get("/api/files/read", "out.txt"));
  expect_outside(get("/api/files/read", outside_ + "/secret.txt"));
  EXPECT_EQ(svc_->get("/api/files/read?session_id=" + sid_).status, 422);
  EXPECT_EQ(svc_->get("/api/files/read?session_id=sess-unknown&path=gbk.txt").status, 500);
}

TEST_F(FilesApi, ResolveFindsTheBestFileForAnAbbreviatedPath) {
  // Three helpers.ts files sit at different depths so that the choice among candidates can be
  // seen, while only.ts exists solely in folders the search skips.
  for (const char* f : {"app/src/utils/helpers.ts", "lib/utils/helpers.ts", "node_modules/x/only.ts", "build/only.ts",
                        "deep/er/still/helpers.ts"}) {
    fs::create_directories(fs::path(root_ + "/" + f).parent_path());
    write_file(root_ + "/" + f, "x");
  }
  struct Case {
    std::string path;
    Json answer;
  };
  // A path without an ellipsis comes back trimmed, with abbreviated false and no absolute, even if
  // no such file exists. With one, the ending is matched: "…/src/utils/helpers.ts" shares three
  // segments with the app file and two with the lib file, so app wins. Letter case, backslashes
  // and doubled slashes make no difference, and dots glued to a name, as in "....deep.txt", do not
  // hide the file.
  std::vector<Case> cases = {
      {"src/x.ts", {{"ok", true}, {"path", "src/x.ts"}, {"abbreviated", false}}},
      {"  plain/missing.ts ", {{"ok", true}, {"path", "plain/missing.ts"}, {"abbreviated", false}}},
      {"…/src/utils/helpers.ts",
       {{"ok", true},
        {"path", "app/src/utils/helpers.ts"},
        {"absolute", root_ + "/app/src/utils/helpers.ts"},
        {"abbreviated", true}}},
      {"x/.../SRC\\Utils//HELPERS.TS",
       {{"ok", true},
        {"path", "app/src/utils/helpers.ts"},
        {"absolute", root_ + "/app/src/utils/helpers.ts"},
        {"abbreviated", true}}},
      // Two files match two segments: the one with fewer segments wins.
      {".../utils/helpers.ts",
       {{"ok", true},
        {"path", "lib/utils/helpers.ts"},
        {"absolute", root_ + "/lib/utils/helpers.ts"},
        {"abbreviated", true}}},
      {"a/…b/....deep.txt",
       {{"ok", true},
        {"path", "nested/a/b/deep.txt"},
        {"absolute", root_ + "/nested/a/b/deep.txt"},
        {"abbreviated", true}}},
      {"…/./../", {{"ok", false}, {"error", "无法从省略路径中提取文件名"}}},
      {"...", {{"ok", false}, {"error", "无法从省略路径中提取文件名"}}},
      // Skipped folders and folder links are never searched.
      {".../only.ts", {{"ok", false}, {"error", "未找到与省略路径匹配的文件"}}},
      {"…/secret.txt", {{"ok", false}, {"error", "未找到与省略路径匹配的文件"}}},
  };
  for (const auto& c : cases) {
    auto r = get("/api/files/resolve", c.path);
    // Failing to find a match is still a 200 answer; only ok and error tell it apart.
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.json(), c.answer) << c.path;
  }
  EXPECT_EQ(svc_->get("/api/files/resolve?session_id=" + sid_).status, 422);
}

TEST_F(FilesApi, ResolveNeverFollowsFolderLinksAndStopsAfterAHundredThousandEntries) {
  fs::create_symlink(root_, root_ + "/loop");  // a walk that followed it would never end
  fs::create_directories(root_ + "/a");
  fs::create_directories(root_ + "/z");
  write_file(root_ + "/z/target.ts", "x");
  Json found = {{"ok", true}, {"path", "z/target.ts"}, {"absolute", root_ + "/z/target.ts"}, {"abbreviated", true}};
  // Baseline before the folder is filled: the target is found, under its direct path and not as
  // loop/z/target.ts.
  EXPECT_EQ(get("/api/files/resolve", "…/target.ts").json(), found);

  // Folder "a" is walked before "z": with 100000 entries in it the walk ends before reaching "z".
  for (int i = 0; i < 100000; ++i) std::ofstream(root_ + "/a/" + std::to_string(i));
  EXPECT_EQ(get("/api/files/resolve", "…/target.ts").json(),
            (Json{{"ok", false}, {"error", "未找到与省略路径匹配的文件"}}));
  // With 1000 files gone, "a" holds 99000. The rest of the fixture adds fewer than 200 entries, so
  // the walk reaches "z" within the limit again, which shows that the count caused the miss.
  for (int i = 0; i < 1000; ++i) fs::remove(root_ + "/a/" + std::to_string(i));
  EXPECT_EQ(get("/api/files/resolve", "…/target.ts").json(), found);
}

TEST_F(FilesApi, RawAnswersInlineOnlyForMediaAndAlwaysSandboxed) {
  struct Case {
    std::string name, type, disposition;
  };
  // The type follows the suffix in either letter case, as photo.JPG shows. Pictures, sound and
  // video are inline; HTML, SVG, scripts and XML go out as plain binary attachments, so a browser
  // downloads them instead of rendering them; text and JSON keep their type but are attachments
  // too. Names with spaces, quotes or non-ASCII characters switch to the filename* form.
  std::vector<Case> cases = {
      {"pic.png", "image/png", "inline; filename=\"pic.png\""},
      {"photo.JPG", "image/jpeg", "inline; filename=\"photo.JPG\""},
      {"anim.webp", "image/webp", "inline; filename=\"anim.webp\""},
      {"song.mp3", "audio/mpeg", "inline; filename=\"song.mp3\""},
      {"clip.mp4", "video/mp4", "inline; filename=\"clip.mp4\""},
      {"clip.webm", "video/webm", "inline; filename=\"clip.webm\""},
      {"page.html", "application/octet-stream", "attachment; filename=\"page.html\""},
      {"page.htm", "application/octet-stream", "attachment; filename=\"page.htm\""},
      {"logo.svg", "application/octet-stream", "attachment; filename=\"logo.svg\""},
      {"app.js", "application/octet-stream", "attachment; filename=\"app.js\""},
      {"feed.xml", "application/octet-stream", "attachment; filename=\"feed.xml\""},
      {"notes.txt", "text/plain; charset=utf-8", "attachment; filename=\"notes.txt\""},
      {"data.json", "application/json", "attachment; filename=\"data.json\""},
      {"blob.bin", "application/octet-stream", "attachment; filename=\"blob.bin\""},
      // The test client decodes percent-escapes in header values; the escaping itself is a unit test.
      {"no suffix", "application/octet-stream", "attachment; filename*=utf-8''no suffix"},
      {"图 \"1\".png", "image/png", "inline; filename*=utf-8''图 \"1\".png"},
  };
  // The length is passed because the data has a zero byte in the middle, where a plain C string
  // would end. Every case stores these same bytes, so the content type can come only from the
  // name.
  std::string bytes("\x89PNG\r\n\x1a\n\0\xff<script>", 17);
  for (const auto& c : cases) {
    write_file(root_ + "/" + c.name, bytes);
    auto r = get("/api/files/raw", c.name);
    EXPECT_EQ(r.status, 200) << c.name;
    EXPECT_EQ(r.body, bytes) << c.name;
    EXPECT_EQ(r.header("Content-Type"), c.type) << c.name;
    EXPECT_EQ(r.header("Content-Disposition"), c.disposition) << c.name;
    // Expected on inline media and attachments alike: if a browser does open the answer as a
    // document, the sandbox policy denies it scripts and the service's origin.
    EXPECT_EQ(r.header("Content-Security-Policy"), "sandbox") << c.name;
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << c.name;
  }

  struct Failure {
    std::string session, path;
    int status;
    std::string error;
  };
  // Unlike read and tree, this route reports failures through the HTTP status. A folder counts as
  // a missing file here, and the outside refusal names the resolved target of the link, not the
  // link.
  std::vector<Failure> failures = {
      {"sess-unknown", "pic.png", 404, "会话不存在"},
      {sid_, "missing.png", 404, "文件不存在"},
      {sid_, "nested", 404, "文件不存在"},
      {sid_, "out.txt", 403, OUTSIDE_PREFIX + outside_ + "/secret.txt（可在设置中开启工作区外访问）"},
  };
  for (const auto& f : failures) {
    // The URL is built by hand because the session varies by row, while get() would insert sid_.
    auto r = svc_->get("/api/files/raw?session_id=" + f.session + "&path=" + url_encode(f.path));
    EXPECT_EQ(r.status, f.status) << f.path;
    EXPECT_EQ(r.json(), (Json{{"ok", false}, {"error", f.error}})) << f.path;
    EXPECT_EQ(r.header("Content-Security-Policy"), "sandbox") << f.path;
  }
}

TEST_F(FilesApi, WriteBacksUpDiffsAndAudits) {
  // A new file in a new folder.
  Json j = post("/api/files/write", {{"path", "docs/new.md"}, {"content", "a\r\nb\r\n"}}).json();
  EXPECT_EQ(keys_of(j), (std::vector<std::string>{"ok", "path", "diff", "diff_rows", "backup", "encoding"}));
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["path"], "docs/new.md");
  // backup is true even though there was no earlier file to copy; the count of stored backups
  // further down shows that nothing was saved for this new file.
  EXPECT_EQ(j["backup"], true);
  EXPECT_EQ(j["encoding"], "UTF-8");
  EXPECT_EQ(j["diff"], "--- a/docs/new.md\n+++ b/docs/new.md\n@@ -0,0 +1,2 @@\n+a\n+b");
  EXPECT_EQ(read_file(root_ + "/docs/new.md"), "a\r\nb\r\n") << "line ends untouched";
  Json audit = last_audit();
  EXPECT_EQ(keys_of(audit), (std::vector<std::string>{"id", "ts", "action", "target", "detail", "status", "session_id",
                                                      "project_id", "actor"}));
  EXPECT_EQ(audit["action"], "file");
  EXPECT_EQ(audit["target"], "docs/new.md");
  EXPECT_EQ(audit["detail"], "用户在文件查看器中保存（UTF-8）");
  EXPECT_EQ(audit["status"], "ok");
  EXPECT_EQ(audit["session_id"], sid_);
  EXPECT_EQ(audit["project_id"], pid_);
  EXPECT_EQ(audit["actor"], "user");

  // An existing GBK file: read smartly for the diff, backed up as it was, written as UTF-8.
  j = post("/api/files/write", {{"path", "gbk.txt"}, {"content", "中文 pin\n"}}).json();
  // The removed line shows the old GBK text already decoded. A hunk side with a single line leaves
  // out its count, hence "-1 +1" rather than "-1,1 +1,1".
  EXPECT_EQ(j["diff_rows"], Json::parse(R"([
    {"type":"hunk","text":"@@ -1 +1 @@","old":"","new":""},
    {"type":"del","text":"中文 needle","old":"1","new":""},
    {"type":"add","text":"中文 pin","old":"","new":"1"}])"));
  EXPECT_EQ(read_file(root_ + "/gbk.txt"), "中文 pin\n");
  std::vector<std::string> backups;
  for (const auto& e : fs::recursive_directory_iterator(svc_->data_dir() + "/backups"))
    if (e.is_regular_file()) backups.push_back(read_file(e.path().string()));
  // Exactly one backup, holding the raw GBK bytes. This also proves that saving docs/new.md before
  // it stored none.
  EXPECT_EQ(backups, std::vector<std::string>{GBK_TEXT});

  expect_outside(post("/api/files/write", {{"path", "../escape.txt"}, {"content", "x"}}));
  // Writing through the link is refused like the climbing path, and the next check confirms that
  // the target kept its text.
  expect_outside(post("/api/files/write", {{"path", "out.txt"}, {"content", "x"}}));
  EXPECT_EQ(read_file(outside_ + "/secret.txt"), "needle secret");
  // Content that is not a string and an unknown session both end in 500; the check below makes
  // sure neither left a file behind.
  EXPECT_EQ(post("/api/files/write", {{"path", "n.txt"}, {"content", 5}}).status, 500);
  EXPECT_EQ(svc_->post("/api/files/write", {{"session_id", "sess-unknown"}, {"path", "n.txt"}}).status, 500);
  EXPECT_FALSE(file_exists(root_ + "/n.txt"));
}

TEST_F(FilesApi, FoldersRenameAndDeleteToTrash) {
  EXPECT_EQ(post("/api/files/mkdir", {{"path", "x/y/z"}}).json(), (Json{{"ok", true}}));
  EXPECT_EQ(post("/api/files/mkdir", {{"path", "x/y/z"}}).json(), (Json{{"ok", true}})) << "an existing folder is fine";
  EXPECT_TRUE(fs::is_directory(root_ + "/x/y/z"));
  // Folder, rename and delete requests that leave the workspace answer 500, where read and write
  // give a 200 refusal with the outside message.
  EXPECT_EQ(post("/api/files/mkdir", {{"path", "../up"}}).status, 500);

  // Rename into new parents; the audit names full paths.
  EXPECT_EQ(post("/api/files/rename", {{"src", "crlf.txt"}, {"dst", "moved/crlf2.txt"}}).json(), (Json{{"ok", true}}));
  EXPECT_EQ(read_file(root_ + "/moved/crlf2.txt"), "one\r\nneedle two\r\nthree needle\r\n");
  Json audit = last_audit();
  EXPECT_EQ(audit["target"], root_ + "/crlf.txt");
  EXPECT_EQ(audit["detail"], "重命名为 " + root_ + "/moved/crlf2.txt");
  // A rename is recorded with the session but an empty project and the actor "agent", whereas the
  // delete below is recorded as "user".
  EXPECT_EQ(audit["session_id"], sid_);
  EXPECT_EQ(audit["project_id"], "");
  EXPECT_EQ(audit["actor"], "agent");
  // crlf.txt was moved away just above, so the source no longer exists.
  expect_refused(post("/api/files/rename", {{"src", "crlf.txt"}, {"dst", "z.txt"}}), "源不存在");
  // Onto an existing name: refused by the system, nothing replaced.
  EXPECT_EQ(post("/api/files/rename", {{"src", "gbk.txt"}, {"dst", "moved/crlf2.txt"}}).status, 500);
  EXPECT_EQ(read_file(root_ + "/gbk.txt"), GBK_TEXT);
  EXPECT_EQ(post("/api/files/rename", {{"src", "gbk.txt"}, {"dst", outside_ + "/g.txt"}}).status, 500);
  EXPECT_TRUE(file_exists(root_ + "/gbk.txt"));

  // Delete: the whole folder moves to the trash under stamp-name.
  Json j = post("/api/files/delete", {{"path", "nested"}}).json();
  ASSERT_EQ(j["ok"], true) << j;
  std::string trash = j["trash"];
  EXPECT_EQ(fs::path(trash).parent_path(), fs::canonical(svc_->data_dir()) / "trash");
  // The stamp takes the first 15 characters and the rest is a dash and the old name. substr throws
  // if the name is shorter than that, which also fails the test.
  EXPECT_EQ(fs::path(trash).filename().string().substr(15), "-nested");
  EXPECT_EQ(read_file(trash + "/a/b/deep.txt"), "needle deep");
  EXPECT_FALSE(fs::exists(root_ + "/nested"));
  audit = last_audit();
  EXPECT_EQ(audit["target"], root_ + "/nested");
  EXPECT_EQ(audit["detail"], "移入回收站 " + trash);
  EXPECT_EQ(audit["actor"], "user");

  // A link goes to the trash as a link; what it points to stays.
  j = post("/api/files/delete", {{"path", "outdir"}}).json();
  ASSERT_EQ(j["ok"], true) << j;
  // is_symlink looks at the entry itself without following it, so this tells a moved link from a
  // copy of its target.
  EXPECT_TRUE(fs::is_symlink(j["trash"].get<std::string>()));
  EXPECT_EQ(read_file(outside_ + "/secret.txt"), "needle secret");

  expect_refused(post("/api/files/delete", {{"path", "nested"}}), "路径不存在");
  // "." and the empty path both mean the workspace root, which may not be deleted.
  expect_refused(post("/api/files/delete", {{"path", "."}}), "不能删除工作区根目录");
  expect_refused(post("/api/files/delete", {{"path", ""}}), "不能删除工作区根目录");
  EXPECT_EQ(post("/api/files/delete", {{"path", outside_ + "/secret.txt"}}).status, 500);
  EXPECT_TRUE(file_exists(outside_ + "/secret.txt"));
}

TEST_F(FilesApi, BatchReplaceDryRunThenApplyKeepingLineEnds) {
  expect_refused(post("/api/files/batch_replace", {{"find", ""}, {"replace", "x"}}), "查找内容为空");
  // Passed over: a GBK file, files in data/ and .git/, a file of 2,000,000 bytes, a link to outside.
  fs::create_directories(root_ + "/data");
  fs::create_directories(root_ + "/.git");
  write_file(root_ + "/data/d.txt", "needle");
  write_file(root_ + "/.git/g.txt", "needle");
  // Together these two files fix the limit to the byte: 6 + 1999994 makes 2000000 and is skipped,
  // while 6 + 1999993 makes 1999999 and is searched.
  write_file(root_ + "/huge.txt", "needle" + std::string(2000000 - 6, 'x'));
  write_file(root_ + "/almost.txt", "needle" + std::string(2000000 - 7, 'x'));
  // A link to a file inside the root counts once.
  fs::create_symlink(root_ + "/nested/a/b/deep.txt", root_ + "/deep-link.txt");

  Json dry = post("/api/files/batch_replace", {{"find", "needle"}, {"replace", "pin"}}).json();
  // Neither glob nor apply was sent, so the defaults search the whole tree and only report. total
  // counts files, not matches: the counts 1, 2 and 1 add up to 4, yet total is 3. The linked file
  // appears under its real path.
  EXPECT_EQ(dry, (Json{{"ok", true},
                       {"dry_run", true},
                       {"hits", Json::array({{{"path", "almost.txt"}, {"count", 1}},
                                             {{"path", "crlf.txt"}, {"count", 2}},
                                             {{"path", "nested/a/b/deep.txt"}, {"count", 1}}})},
                       {"total", 3}}));
  EXPECT_EQ(read_file(root_ + "/crlf.txt"), "one\r\nneedle two\r\nthree needle\r\n") << "a dry run changes nothing";
  // The general glob walk (this pattern shape) finds what the walk of the usual shape finds.
  EXPECT_EQ(post("/api/files/batch_replace", {{"find", "needle"}, {"glob", "**/**/*"}}).json(), dry);
  EXPECT_EQ(post("/api/files/batch_replace", {{"find", "needle"}, {"glob", "nested/**/*.txt"}}).json()["total"], 1);

  Json applied =
      post("/api/files/batch_replace", {{"find", "needle"}, {"replace", "pin"}, {"glob", "**/*.txt"}, {"apply", true}})
          .json();
  EXPECT_EQ(keys_of(applied), (std::vector<std::string>{"ok", "applied", "hits"}));
  EXPECT_EQ(applied["applied"], 3);
  EXPECT_EQ(read_file(root_ + "/crlf.txt"), "one\r\npin two\r\nthree pin\r\n") << "its own line ends";
  EXPECT_EQ(read_file(root_ + "/nested/a/b/deep.txt"), "pin deep");
  // The file behind the link was rewritten in place of the link, which must not have turned into a
  // regular file.
  EXPECT_TRUE(fs::is_symlink(root_ + "/deep-link.txt"));
  // "needle" is plain ASCII and has the same bytes in GBK, so a byte search works on gbk.txt too.
  for (const char* untouched : {"/gbk.txt", "/data/d.txt", "/.git/g.txt"})
    EXPECT_NE(read_file(root_ + untouched).find("needle"), std::string::npos) << untouched;
  EXPECT_EQ(read_file(root_ + "/huge.txt").substr(0, 6), "needle");
  EXPECT_EQ(read_file(outside_ + "/secret.txt"), "needle secret");
  // Adds 1 for a regular file and 0 for a folder, giving one backup for each of the three files
  // changed.
  size_t backups = 0;
  for (const auto& e : fs::recursive_directory_iterator(svc_->data_dir() + "/backups")) backups += e.is_regular_file();
  EXPECT_EQ(backups, 3u);
  Json audit = last_audit();
  EXPECT_EQ(audit["action"], "file");
  EXPECT_EQ(audit["target"], "**/*.txt");
  EXPECT_EQ(audit["detail"], "批量替换 needle → pin，3 个文件");
  EXPECT_EQ(audit["actor"], "user");

  // More hits than are shown: 200 listed, all counted, all written.
  for (int i = 0; i < 150; ++i) write_file(root_ + "/many/f" + std::to_string(1000 + i) + ".txt", "pin");
  Json many = post("/api/files/batch_replace", {{"find", "pin"}, {"replace", "tack"}, {"glob", "many/*"}}).json();
  EXPECT_EQ(many["hits"].size(), 150u);
  for (int i = 0; i < 150; ++i) write_file(root_ + "/many/g" + std::to_string(1000 + i) + ".txt", "pin pin");
  // apply is the number 1 here, which counts as true just like the boolean.
  many =
      post("/api/files/batch_replace", {{"find", "pin"}, {"replace", "tack"}, {"glob", "many/*"}, {"apply", 1}}).json();
  EXPECT_EQ(many["applied"], 300);
  // The list stops at 200: the 150 f files and the first 50 g files. g1149 is beyond that, so
  // checking it shows that unlisted files are written as well, with both matches on the line
  // replaced.
  EXPECT_EQ(many["hits"].size(), 200u);
  EXPECT_EQ(many["hits"][0], (Json{{"path", "many/f1000.txt"}, {"count", 1}}));
  EXPECT_EQ(read_file(root_ + "/many/g1149.txt"), "tack tack");

  // An absolute pattern ends in an error, while one that climbs with ".." is accepted but changes
  // no file.
  EXPECT_EQ(post("/api/files/batch_replace", {{"find", "x"}, {"glob", "/etc/*"}}).status, 500);
  Json climb = post("/api/files/batch_replace", {{"find", "needle"}, {"glob", "../*/*"}, {"apply", true}}).json();
  EXPECT_EQ(climb["applied"], 0);
  EXPECT_EQ(read_file(outside_ + "/secret.txt"), "needle secret");
}

TEST_F(FilesApi, DiffPreviewChangesNothing) {
  // The proposed text uses bare LF while the file on disk has CR LF. Only the second line appears
  // as changed, so line ends play no part in the comparison.
  Json j = post("/api/diff", {{"path", "crlf.txt"}, {"content", "one\nneedle 2\nthree needle\n"}}).json();
  EXPECT_EQ(keys_of(j), (std::vector<std::string>{"ok", "diff", "rows"}));
  EXPECT_EQ(j["diff"], "--- a/crlf.txt\n+++ b/crlf.txt\n@@ -1,3 +1,3 @@\n one\n-needle two\n+needle 2\n three needle");
  EXPECT_EQ(read_file(root_ + "/crlf.txt"), "one\r\nneedle two\r\nthree needle\r\n");
  // A path that does not exist is compared with empty text, giving a single added line, and the
  // preview must not create the file.
  j = post("/api/diff", {{"path", "fresh.txt"}, {"content", "a"}}).json();
  EXPECT_EQ(j["rows"], Json::parse(R"([{"type":"hunk","text":"@@ -0,0 +1 @@","old":"","new":""},
                                       {"type":"add","text":"a","old":"","new":"1"}])"));
  EXPECT_FALSE(file_exists(root_ + "/fresh.txt"));
  EXPECT_EQ(post("/api/diff", {{"path", "../x"}, {"content", "a"}}).status, 500);
  EXPECT_EQ(post("/api/diff", {{"path", "crlf.txt"}, {"content", Json::array()}}).status, 500);
}

// These routes take no session and are not bound to a workspace: the files lie in the home folder
// and can be read and written although outside access is off.
TEST_F(FilesApi, PickedFilesAreReadAndSavedAnywhere) {
  std::string png("\x89PNG\r\n\x1a\n", 8);
  write_file(home_.file("small.png"), png);
  write_file(home_.file("big.png"), std::string(9000000, 'p'));
  // The bytes FF FE cannot occur in UTF-8, so this file fails decoding and is refused.
  write_file(home_.file("utf16.txt"), std::string("\xFF\xFEh\0i\0", 6));
  write_file(home_.file("crlf.txt"), "a\r\nb\rc");
  write_file(home_.file("long.txt"), std::string(200001, 'x'));
  struct Case {
    std::string path;
    Json answer;
  };
  // The path is trimmed and "~" expands to HOME. The one with a zero byte after small.png must be
  // refused, not cut short to the existing picture. For crlf.txt the text comes back with each
  // line end as LF, 5 characters, while size still gives the 6 bytes on disk.
  std::vector<Case> cases = {
      {"  ", {{"ok", false}, {"error", "缺少文件路径"}}},
      {home_.file("none.txt"), {{"ok", false}, {"error", "文件不存在或不可读"}}},
      {home_.path.string(), {{"ok", false}, {"error", "文件不存在或不可读"}}},
      {home_.file("big.png"), {{"ok", false}, {"error", "图片过大，请选择 8MB 以内的图片"}}},
      {home_.file("utf16.txt"), {{"ok", false}, {"error", "该文件不是 UTF-8 文本文件，暂不支持附加"}}},
      {std::string("~/small.png\0.txt", 16), {{"ok", false}, {"error", "文件不存在或不可读"}}},
      {"~/small.png",
       {{"ok", true}, {"name", "small.png"}, {"is_image", true}, {"data_url", "data:image/png;base64,iVBORw0KGgo="}}},
      {" ~/crlf.txt ",
       {{"ok", true},
        {"name", "crlf.txt"},
        {"is_image", false},
        {"text", "a\nb\nc"},
        {"truncated", false},
        {"size", 6}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(svc_->post("/api/system/read_file", {{"path", c.path}}).json(), c.answer) << c.path;
  Json j = svc_->post("/api/system/read_file", {{"path", home_.file("long.txt")}}).json();
  // One character over the cap: the text is cut to 200000, but size still reports the whole file.
  EXPECT_EQ(j["text"].get<std::string>().size(), 200000u);
  EXPECT_EQ(j["truncated"], true);
  EXPECT_EQ(j["size"], 200001);

  expect_refused(svc_->post("/api/system/save_file", {{"path", ""}, {"content", "x"}}), "缺少保存路径");
  // Content that is absent and content that is not a string get the same refusal, and neither
  // counts as an empty file.
  expect_refused(svc_->post("/api/system/save_file", {{"path", "~/a.json"}}), "缺少文件内容");
  expect_refused(svc_->post("/api/system/save_file", {{"path", "~/a.json"}, {"content", 1}}), "缺少文件内容");
  j = svc_->post("/api/system/save_file", {{"path", "~/exports/deep/cfg.json"}, {"content", "{\n}"}}).json();
  // The answer and the audit entry give the resolved full path, and the missing folders
  // exports/deep are created on the way.
  std::string full = fs::canonical(home_.path.string()).string() + "/exports/deep/cfg.json";
  EXPECT_EQ(j, (Json{{"ok", true}, {"path", full}}));
  EXPECT_EQ(read_file(full), "{\n}");
  Json audit = last_audit();
  EXPECT_EQ(audit["action"], "file");
  EXPECT_EQ(audit["target"], full);
  EXPECT_EQ(audit["detail"], "用户导出配置文件");
  EXPECT_EQ(audit["session_id"], "");
  EXPECT_EQ(audit["project_id"], "");
  EXPECT_EQ(audit["actor"], "user");
  // The first path uses a regular file as a folder; the second has a zero byte inside, so its
  // length is given explicitly. Only the start of the message is compared.
  for (std::string bad : {std::string("~/small.png/x.json"), std::string("~/cut\0.json", 11)}) {
    j = svc_->post("/api/system/save_file", {{"path", bad}, {"content", "x"}}).json();
    EXPECT_EQ(j["ok"], false);
    EXPECT_EQ(j["error"].get<std::string>().rfind("写入失败：", 0), 0u) << j;
  }
  // Had the name been cut at the zero byte, a file called "cut" would be here.
  EXPECT_FALSE(file_exists(home_.file("cut")));
}

TEST_F(FilesApi, TerminalStartsADirectToolRunThroughTheGate) {
  // Nothing in this test approves a call, so the permission level has to let the command run by
  // itself.
  ASSERT_EQ(svc_->post("/api/settings", {{"permission_level", "unrestricted"}}).json()["ok"], true);
  auto sse = svc_->events();
  // Waiting for the greeting makes sure the event stream is connected before the command starts;
  // otherwise its first events could be missed.
  ASSERT_TRUE(sse->wait_for("hello", 5));
  std::string child = NIMBRA_TEST_CHILD;
  Json j = post("/api/terminal", {{"command", child + " out hi"}, {"run_id", "tool-abc123"}}).json();
  EXPECT_EQ(j, (Json{{"ok", true}, {"run_id", "tool-abc123"}}));
  auto call = sse->wait_for("tool_call", 10);
  // These must be ASSERTs, because the lines after them dereference the event.
  ASSERT_TRUE(call);
  EXPECT_EQ((*call)["data"]["run_id"], "tool-abc123");
  EXPECT_EQ((*call)["data"]["name"], "run_command");
  // The caller sent no timeout; the route fills in 120.
  EXPECT_EQ((*call)["data"]["args"], (Json{{"command", child + " out hi"}, {"timeout", 120}}));
  auto result = sse->wait_for("tool_result", 20);
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["data"]["run_id"], "tool-abc123");
  EXPECT_EQ((*result)["data"]["ok"], true) << *result;
  EXPECT_EQ((*result)["data"]["session_id"], sid_);

  // Proposed ids that do not fit are replaced, not refused: a wrong prefix, capitals, 5 characters
  // after "tool-" where the accepted one above has 6, 25 characters, and an empty id. The
  // generated id has 13 characters, "tool-" plus 8.
  for (const char* proposed : {"run-1", "tool-ABC123", "tool-abc12", "tool-abcdefghijklmnopqrstuvwxy", ""}) {
    j = post("/api/terminal", {{"command", child + " out x"}, {"run_id", proposed}}).json();
    std::string rid = j["run_id"];
    EXPECT_NE(rid, proposed);
    EXPECT_EQ(rid.size(), 13u) << rid;
    EXPECT_EQ(rid.rfind("tool-", 0), 0u) << rid;
  }
  // An unknown conversation still answers at once; the failure arrives as the tool's result.
  j = svc_->post("/api/terminal", {{"session_id", "sess-unknown"}, {"command", "true"}}).json();
  EXPECT_EQ(j["ok"], true);
  std::string rid = j["run_id"];
  bool failed = false;
  // Results of the five runs above may still arrive on the same stream, so others are skipped
  // until the id matches. The loop ends after 20 results or when 10 seconds pass without one.
  for (int i = 0; i < 20 && !failed; ++i) {
    auto e = sse->wait_for("tool_result", 10);
    if (!e) break;
    if ((*e)["data"]["run_id"] == rid) {
      failed = true;
      EXPECT_EQ((*e)["data"]["ok"], false);
      EXPECT_EQ((*e)["data"]["error"], "会话不存在");
    }
  }
  EXPECT_TRUE(failed);
}

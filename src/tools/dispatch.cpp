/*
 * Runs a tool call by name and turns its outcome, exceptions included, into a result record. Names
 * starting with "ext__" go to a command described by an extension's manifest; the others are
 * looked up in a table of functions that can be extended at run time. Each call is framed by a
 * tool_call and a tool_result event. Extension commands pass the gate, are registered under the
 * run id and are then polled, so a stop request or the time limit ends the whole process tree. The
 * function table is shared between threads and is touched only under its mutex.
 */
#include "tools/dispatch.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>

#include "common/log.h"
#include "common/text.h"
#include "platform/process.h"
#include "tools/ask.h"
#include "tools/catalog.h"
#include "tools/code.h"
#include "tools/command.h"
#include "tools/files.h"
#include "tools/search.h"
#include "tools/web.h"

namespace nimbra::tools {

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("nimbra.tools"); }

// One limit for reading the output and waiting for the exit together. The time-out message in
// extension_command spells out 120, so the two must change together.
constexpr auto EXTENSION_TIME_LIMIT = std::chrono::seconds(120);
// How often a running extension command looks at the run's stop flag.
constexpr auto EXTENSION_STOP_POLL = std::chrono::milliseconds(100);

std::mutex& impl_mutex() {
  static std::mutex m;
  return m;
}

// TOOL_IMPL: the built-in implementations, plus whatever register_tool added.
std::map<std::string, ToolFn>& impl_table() {
  // Filled on first use. The function takes no lock itself: callers must hold impl_mutex() for as
  // long as they use the reference.
  static std::map<std::string, ToolFn> table = {
      {"list_files", list_files},   {"read_file", read_file},         {"write_file", write_file},
      {"apply_patch", apply_patch}, {"create_dir", create_dir},       {"delete_path", delete_path},
      {"move_path", move_path},     {"batch_replace", batch_replace}, {"run_command", run_command},
      {"git_diff", git_diff},       {"run_tests", run_tests},         {"search_code", search_code},
      {"web_search", web_search},   {"web_fetch", web_fetch},         {"ask_user", ask_user},
      {"run_code", run_code},       {"pip_install", pip_install},
  };
  return table;
}

// Denied access keeps the system's own message; everything else is not a permission failure.
bool is_access_denied(const std::error_code& ec) {
  // Matched as portable conditions, so the platform's own error codes compare equal to them.
  return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted ||
         ec == std::errc::read_only_file_system;
}

std::string access_message(const std::filesystem::filesystem_error& e) {
  std::string m = e.code().message();
  if (!e.path1().empty()) m += ": " + e.path1().string();
  return m;
}

Json result_event(const ToolContext& ctx, const std::string& name, const Json& r, const std::string& kind,
                  bool with_data) {
  // A result lacking "ok" or "status" is reported as failed, so an incomplete record never looks
  // like a success.
  Json ev = {{"run_id", ctx.run_id},
             {"name", name},
             {"ok", r.value("ok", false)},
             {"status", r.value("status", std::string("failed"))},
             {"kind", kind},
             {"output", read_text(r, "output")},
             {"error", read_text(r, "error")}};
  if (with_data) ev["data"] = r.contains("data") && r["data"].is_object() ? r["data"] : Json::object();
  return ev;
}

// Splits the name at each "__": "ext__notes__add" gives "ext", "notes" and "add", so the second
// piece picks the extension and the third its tool. Fewer than three pieces, a disabled extension
// or an unlisted tool all end in the not-found failure.
Json run_extension(ToolContext& ctx, const std::string& name, const Json& args, const Json& extensions) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (true) {
    size_t p = name.find("__", start);
    if (p == std::string::npos) {
      pieces.push_back(name.substr(start));
      break;
    }
    pieces.push_back(name.substr(start, p - start));
    start = p + 2;
  }
  if (pieces.size() >= 3 && extensions.is_array()) {
    const std::string& ext_name = pieces[1];
    const std::string& tool_name = pieces[2];
    for (const auto& ext : extensions) {
      if (!extension_enabled(ext) || !ext.contains("name") || ext["name"] != ext_name) continue;
      Json manifest = extension_manifest(ext);
      if (!manifest.contains("tools") || !manifest["tools"].is_array()) continue;
      for (const auto& t : manifest["tools"]) {
        if (!t.is_object() || !t.contains("name") || t["name"] != tool_name) continue;
        // Caught here because execute_tool calls this function outside its own try block; a stop
        // or time-out thrown by extension_command becomes a failed result at this point.
        try {
          return extension_command(ctx, ext, t, args);
        } catch (const std::exception& e) {
          return tool_err(std::string("扩展执行异常：") + e.what());
        }
      }
    }
  }
  return tool_err("未找到对应的扩展工具");
}

}  // namespace

void register_tool(const std::string& name, ToolFn fn) {
  std::lock_guard<std::mutex> lock(impl_mutex());
  // An existing entry is replaced, so registering a built-in name overrides that tool for later
  // lookups.
  impl_table()[name] = std::move(fn);
}

ToolFn find_tool(const std::string& name) {
  std::lock_guard<std::mutex> lock(impl_mutex());
  auto& table = impl_table();
  auto it = table.find(name);
  // Hands out a copy, so the tool runs after the lock is released and a later register_tool cannot
  // change a call in progress. An unknown name gives an empty function, which tests as false.
  return it == table.end() ? ToolFn() : it->second;
}

std::vector<std::string> unimplemented_tools() {
  std::vector<std::string> out;
  for (const auto& s : TOOL_SPECS()) {
    std::string n = s["name"].get<std::string>();
    if (!find_tool(n)) out.push_back(n);
  }
  return out;
}

Json execute_tool(ToolContext& ctx, const std::string& name, const Json& args_in, const Json& extensions) {
  // Tools can rely on getting an object. The event below shows the arguments as they came, with
  // only null turned into {}.
  Json args = args_in.is_object() ? args_in : Json::object();
  ctx.emit_event("tool_call",
                 Json{{"run_id", ctx.run_id}, {"name", name}, {"args", args_in.is_null() ? Json::object() : args_in}});

  if (starts_with(name, "ext__")) {
    Json r = run_extension(ctx, name, args, extensions);
    ctx.emit_event("tool_result", result_event(ctx, name, r, "extension", false));
    return r;
  }

  Json r;
  // A name with neither a spec nor a function is unknown; one with a spec but no function is
  // merely unavailable.
  if (!find_tool_spec(name) && !find_tool(name)) {
    r = tool_err("未知工具：" + name);
  } else if (ToolFn fn = find_tool(name); !fn) {
    r = tool_err("工具暂不可用：" + name);
  } else {
    try {
      // The handlers run from most to least derived: filesystem_error is a system_error, and all
      // of them are std::exception. Moving a general one up would swallow the special cases.
      // Confinement and access failures are expected answers and are not logged; the rest are
      // logged with a trace.
      r = fn(ctx, args);
    } catch (const PermissionError& e) {
      r = tool_err(e.what());
    } catch (const std::filesystem::filesystem_error& e) {
      if (is_access_denied(e.code())) {
        r = tool_err(access_message(e));
      } else {
        log::with_trace(logger(), spdlog::level::err, "tool failed: " + name, e);
        r = tool_err(std::string("工具异常：") + e.what());
      }
    } catch (const std::system_error& e) {
      if (is_access_denied(e.code())) {
        r = tool_err(e.code().message());
      } else {
        log::with_trace(logger(), spdlog::level::err, "tool failed: " + name, e);
        r = tool_err(std::string("工具异常：") + e.what());
      }
    } catch (const std::exception& e) {
      log::with_trace(logger(), spdlog::level::err, "tool failed: " + name, e);
      r = tool_err(std::string("工具异常：") + e.what());
    } catch (...) {
      log::with_trace(logger(), spdlog::level::err, "tool failed: " + name, std::current_exception());
      r = tool_err("工具异常：未知错误");
    }
    // Later code reads the result by key, so anything but an object is replaced by a failure
    // first.
    if (!r.is_object()) r = tool_err("工具异常：工具没有返回结果");
  }
  ctx.emit_event("tool_result", result_event(ctx, name, r, tool_kind(name), true));
  return r;
}

// ---- Extension commands ----

std::string expand_command_template(std::string_view command, const Json& args) {
  if (!args.is_object() || args.empty()) return std::string(command);
  // Each key keeps its braces, so only a whole "{name}" matches. Values that are not strings are
  // written as JSON before quoting, so 5 becomes the quoted text 5.
  std::vector<std::pair<std::string, std::string>> subs;  // "{name}" → quoted value, argument order
  for (auto it = args.begin(); it != args.end(); ++it) {
    const Json& v = it.value();
    std::string text = v.is_string() ? v.get<std::string>() : dump_json(v);
    subs.emplace_back("{" + it.key() + "}", platform::shell_quote(text));
  }
  std::string out;
  // One pass from left to right, and inserted values are not scanned again: for "find {a} {b}"
  // with a = "{b}", the first value stays the literal text {b}. A placeholder without an argument
  // is copied unchanged.
  size_t i = 0;
  while (i < command.size()) {
    if (command[i] == '{') {
      bool replaced = false;
      for (const auto& [key, val] : subs) {
        if (command.substr(i, key.size()) == key) {
          out += val;
          i += key.size();
          replaced = true;
          break;
        }
      }
      if (replaced) continue;
    }
    out.push_back(command[i++]);
  }
  return out;
}

Json extension_command(ToolContext& ctx, const Json& extension, const Json& tool, const Json& args) {
  std::string ext_name =
      extension.contains("name") && extension["name"].is_string() ? extension["name"].get<std::string>() : "";
  std::string tool_name = tool.contains("name") && tool["name"].is_string() ? tool["name"].get<std::string>() : "";
  std::string templ = tool.contains("command") && tool["command"].is_string() ? tool["command"].get<std::string>() : "";
  std::string command = expand_command_template(templ, args);

  // Comes after the expansion, so the approval shows the exact text the shell will get. The
  // dangerous flag is set for every extension command, whatever it contains.
  Decision ok = gate(ctx, "exec", "扩展工具 " + ext_name + "/" + tool_name, command, Json{{"command", command}}, true);
  if (!ok.allowed) return tool_err(refusal("扩展工具执行被拒绝：", ok));

  platform::SpawnOptions opts;
  opts.argv = platform::shell_argv(command);
  opts.cwd = ctx.root;
  // The command gets no input, so one that reads from it does not sit waiting for a user.
  opts.in = platform::Stdio::null;
  opts.out = platform::Stdio::pipe;
  opts.err = platform::Stdio::pipe;
  // Registered under the run like any command, so stopping the run ends the command's whole tree.
  auto proc = platform::Process::spawn(opts);
  track_run_process(ctx.run_id, proc);
  // Removes the registration on every way out, including the throws below. It holds references,
  // which is sound because it is declared after proc and so destroyed before it.
  struct Untrack {
    const std::string& run_id;
    const std::shared_ptr<platform::Process>& proc;
    ~Untrack() { untrack_run_process(run_id, proc); }
  } untrack{ctx.run_id, proc};

  // When out_bytes passes 160,000 bytes, the loop cuts it to the last 80,004: room for 20,000
  // characters of at most 4 bytes each, plus 4 for a character split by the cut.
  std::string out_bytes, err_bytes;
  bool out_done = false, err_done = false, timed_out = false;
  const auto deadline = platform::Clock::now() + EXTENSION_TIME_LIMIT;
  while (!(out_done && err_done)) {
    if (ctx.is_cancelled()) {
      proc->kill_tree();
      throw std::runtime_error("运行已停止，命令已终止");
    }
    auto now = platform::Clock::now();
    if (now >= deadline) {
      timed_out = true;
      break;
    }
    // Both pipes are drained without waiting; only when neither had anything does it wait, on one of
    // them and briefly, so neither pipe can fill up while the other is waited on.
    auto read = [&](platform::Output which, platform::Deadline until, std::string& sink, bool& done) {
      // Only data counts as progress. End of file sets done for good, while running out of time
      // changes nothing and the pipe is tried again next turn.
      auto r = proc->read_some(which, until);
      if (r.status == platform::ReadStatus::data) sink += r.text;
      else if (r.status == platform::ReadStatus::eof) done = true;
      return r.status == platform::ReadStatus::data;
    };
    bool got = false;
    if (!out_done) got |= read(platform::Output::out, now, out_bytes, out_done);
    if (!err_done) got |= read(platform::Output::err, now, err_bytes, err_done);
    if (!got && !(out_done && err_done)) {
      // The wait ends after 100 ms at the latest, which bounds how long a stop request or output
      // on the other pipe goes unnoticed.
      auto until = std::min(deadline, now + EXTENSION_STOP_POLL);
      if (!out_done) read(platform::Output::out, until, out_bytes, out_done);
      else read(platform::Output::err, until, err_bytes, err_done);
    }
    // Only the tail of standard output is answered: keep enough bytes for it, not all of them.
    if (out_bytes.size() > 8 * MAX_OUTPUT) out_bytes.erase(0, out_bytes.size() - 4 * MAX_OUTPUT - 4);
  }
  std::optional<int> code;
  // Closed pipes do not prove that the process has ended, so the exit is awaited separately, in
  // short slices that keep the stop flag in view. After a time-out while reading, the loop is
  // skipped.
  while (!timed_out && !code) {
    if (ctx.is_cancelled()) {
      proc->kill_tree();
      throw std::runtime_error("运行已停止，命令已终止");
    }
    auto now = platform::Clock::now();
    if (now >= deadline) break;
    code = proc->wait_until(std::min(deadline, now + EXTENSION_STOP_POLL));
  }
  // Reached with no code whether the time ran out while reading or while waiting, so both cases
  // share this kill.
  if (!code) {
    proc->kill_tree();
    throw std::runtime_error("命令执行超过 120 秒，已终止");
  }
  // Decoded only now that the bytes are joined, because a single read may end in the middle of a
  // character.
  std::string out = platform::normalize_newlines(utf8_repair(out_bytes));
  std::string err = platform::normalize_newlines(utf8_repair(err_bytes));
  // A non-zero exit still counts as success; callers have to look at exit_code in the data to
  // tell.
  return tool_ok(utf8_tail(out, MAX_OUTPUT) + err,
                 Json{{"exit_code", *code}, {"extension", ext_name}, {"tool", tool_name}});
}

}  // namespace nimbra::tools

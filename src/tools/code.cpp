/*
 * Runs code and pip through a set of lab functions stored in one mutex-guarded slot, which
 * set_code_runner must fill first. Both tools check their arguments, pass the gate, copy the slot,
 * and only then start the lab work with a Relay carrying its output to the context. run_code makes
 * one blocking call, whereas pip_install starts a run and then waits on its id. The exit code
 * decides between success and failure, and a missing code counts as failure.
 */
#include "tools/code.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include "common/text.h"

namespace nimbra::tools {

namespace {

std::mutex& runner_mutex() {
  static std::mutex m;
  return m;
}

CodeRunner& runner_slot() {
  static CodeRunner runner;
  return runner;
}

// Returns a copy, so the lock is not held during a lab call that may last minutes, and a later
// set_code_runner cannot change the functions under a running tool.
CodeRunner runner() {
  std::lock_guard<std::mutex> lock(runner_mutex());
  return runner_slot();
}

std::string exit_text(const Json& code) { return code.is_number_integer() ? std::to_string(code.get<int>()) : "未知"; }

bool exit_zero(const Json& code) { return code.is_number_integer() && code.get<int>() == 0; }

// A missing key gives "", and so does a result that is no object, since find() then returns end().
std::string text_at(const Json& r, const char* key) {
  auto it = r.find(key);
  return it == r.end() ? "" : text_of(*it);
}

// Hands lab events to the tool's emitter only while the tool call lasts: the lab run's thread may
// still print after the tool has returned (and its context is gone), and those lines are dropped.
// The relay's own lock is held while emitting, so closing waits for an emit in progress.
class Relay {
 public:
  explicit Relay(LabEmitFn target) : state_(std::make_shared<State>()) { state_->target = std::move(target); }
  ~Relay() { close(); }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // The emitter captures the shared state, not the Relay, so it may be called after the Relay is
  // destroyed. The target must not call close() or the emitter again on the same thread: the mutex
  // is not recursive.
  LabEmitFn fn() const {
    return [state = state_](const std::string& kind, const Json& payload) {
      std::lock_guard<std::mutex> lock(state->mu);
      if (state->open) state->target(kind, payload);
    };
  }
  // May run twice, once by hand and once from the destructor, which also covers early returns and
  // exceptions.
  void close() {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->open = false;
  }

 private:
  struct State {
    std::mutex mu;
    bool open = true;
    LabEmitFn target;
  };
  std::shared_ptr<State> state_;
};

}  // namespace

void set_code_runner(CodeRunner r) {
  std::lock_guard<std::mutex> lock(runner_mutex());
  runner_slot() = std::move(r);
}

long long code_time_limit(const Json& args) {
  long long limit = arg_int(args, "timeout", CODE_TIMEOUT_DEFAULT);
  // Out-of-range values move to the nearer bound: 2 becomes 5, and 2000 becomes 900.
  return std::clamp(limit, CODE_TIMEOUT_MIN, CODE_TIMEOUT_MAX);
}

LabEmitFn lab_emit_for(const ToolContext& ctx) {
  // Copies the emitter and run id instead of keeping a reference to the context.
  return [emit = ctx.emit, run_id = ctx.run_id](const std::string& kind, const Json& payload) {
    if (kind != "lab_output" || !emit) return;
    std::string text = payload.is_object() ? text_at(payload, "text") : "";
    emit("tool_output", Json{{"run_id", run_id}, {"text", text}});
  };
}

Json run_code(ToolContext& ctx, const Json& args) {
  std::string language = to_lower(arg_text(args, "language"));
  if (language.empty()) language = "python";
  std::string code = arg_text(args, "code");
  if (trim(code).empty()) return tool_err("代码为空");

  std::string length = std::to_string(utf8_length(code));
  Decision decision =
      gate(ctx, "exec", "运行代码", language + " · " + length + " 字符", Json{{"language", language}, {"code", code}});
  if (!decision.allowed) return tool_err(refusal("运行代码被拒绝：", decision));

  long long limit = code_time_limit(args);
  CodeRunner lab = runner();
  if (!lab.execute_blocking) return tool_err("工具暂不可用：run_code");

  Relay relay(lab_emit_for(ctx));
  // The stop check refers to ctx, so the lab must not call it after this call returns; unlike the
  // emitter, it has no relay to cut it off.
  Json r = lab.execute_blocking(ctx.session_id, code, language, arg_text(args, "stdin"), limit, relay.fn(), ctx.run_id,
                                [&ctx] { return ctx.is_cancelled(); });
  relay.close();

  std::string output = text_at(r, "output");
  // The lab's error text is returned alone only if nothing was printed; otherwise the output is
  // kept and the exit code decides below.
  if (!r.value("ok", false) && output.empty() && !text_at(r, "error").empty()) return tool_err(text_at(r, "error"));

  Json exit_code = r.contains("exit_code") ? r["exit_code"] : Json();
  if (!exit_zero(exit_code)) {
    return tool_failed("代码运行失败（退出码 " + exit_text(exit_code) + "）\n" + utf8_tail(output, FAILURE_TAIL),
                       utf8_head(output, MAX_OUTPUT), Json{{"exit_code", exit_code}});
  }
  ctx.audit_row("exec", "运行 " + language + " 代码", length + " 字符", "ok");
  std::string head = "退出码 0\n";
  // The head is 6 characters, so the tail gets MAX_OUTPUT - 6 and the whole stays within the cap.
  // Counting is by character, not byte.
  return tool_ok(head + utf8_tail(output, MAX_OUTPUT - utf8_length(head)),
                 Json{{"exit_code", 0}, {"language", language}});
}

Json pip_install(ToolContext& ctx, const Json& args) {
  std::string packages = trim(arg_text(args, "packages"));
  std::string action = to_lower(arg_text(args, "action"));
  if (action.empty()) action = "install";
  // Listing is the one action that needs no package name.
  if (packages.empty() && action != "list") return tool_err("请填写库名");

  Decision decision = gate(ctx, "exec", "pip " + action, packages, Json{{"packages", packages}, {"action", action}});
  if (!decision.allowed) return tool_err(refusal("pip 操作被拒绝：", decision));

  CodeRunner lab = runner();
  if (!lab.pip_action || !lab.wait_run) return tool_err("工具暂不可用：pip_install");

  // The package process is registered under the run like every child, and the wait watches the stop
  // flag, so a stopped run ends here at once instead of after the wait's 600 seconds.
  Relay relay(lab_emit_for(ctx));
  Json started = lab.pip_action(ctx.session_id, packages, action, relay.fn(), ctx.run_id);
  if (!started.value("ok", false)) {
    std::string error = text_at(started, "error");
    return tool_err(error.empty() ? std::string("pip 启动失败") : error);
  }
  // A wait that ends without an exit code, such as an {ok: false, error} result, is reported below
  // as a failure with an unknown code.
  Json r = lab.wait_run(text_at(started, "run_id"), PIP_WAIT, [&ctx] { return ctx.is_cancelled(); });
  relay.close();

  std::string output = text_at(r, "output");
  Json exit_code = r.contains("exit_code") ? r["exit_code"] : Json();
  if (!exit_zero(exit_code))
    return tool_err("pip " + action + " 失败（退出码 " + exit_text(exit_code) + "）\n" +
                    utf8_tail(output, FAILURE_TAIL));
  std::string shown = output.empty() ? "pip " + action + " 完成" : utf8_tail(output, MAX_OUTPUT);
  return tool_ok(shown, Json{{"exit_code", 0}, {"action", action}});
}

}  // namespace nimbra::tools

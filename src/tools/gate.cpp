// The permission gate: decides from the permission level, the gate kind, the danger flag and the
// paths touched whether a sensitive step is refused, runs silently or waits for the user.
#include <string>

#include "tools/context.h"

namespace nimbra::tools {

namespace {

// Rules are tried in a fixed order and the first that fits decides: read-only refusal,
// unrestricted pass, silent approval, then the context's approval callback. Silent passes are
// written to the audit here; refusals and asked steps are not. Callers turn a denied decision into
// their error text with refusal, while tool_kind labels tool names and plays no part in the
// decision.
constexpr const char* READONLY_REASON = "只读模式禁止写入、执行与网络访问；请切换模式或权限等级。";
constexpr const char* NO_APPROVER_REASON = "当前环境无法请求审批";

bool is_gated_kind(const std::string& kind) {
  return kind == "delete" || kind == "write" || kind == "network" || kind == "exec";
}

}  // namespace

Decision gate(const ToolContext& ctx, const std::string& kind, const std::string& title, const std::string& detail,
              const Json& extra, bool dangerous, const std::vector<fs::path>& paths) {
  const std::string& level = ctx.permission_level;
  if (level == "readonly" && is_gated_kind(kind)) return {false, READONLY_REASON};

  // Comes before the danger test, so at this level even dangerous steps pass unasked.
  if (level == "unrestricted") {
    ctx.audit_row(kind, title, detail, "auto-approved");
    return {true, ""};
  }

  bool automatic = false;
  // A dangerous step skips every silent route, including "full" and the auto-approved kinds.
  if (!dangerous) {
    if (ctx.auto_approve.count(kind) || level == "full") {
      automatic = true;
    } else if (level == "trusted" && (kind == "delete" || kind == "write")) {
      // Trust covers the workspace only: a step that reaches outside it still asks.
      automatic = true;
      // With no paths given the step stays automatic, so callers must pass each path they touch.
      for (const auto& p : paths)
        if (!inside_root(ctx, p)) automatic = false;
    }
  }
  if (automatic) {
    ctx.audit_row(kind, title, detail, "auto-approved");
    return {true, ""};
  }

  Json payload = {
      {"kind", kind}, {"title", title}, {"detail", detail}, {"dangerous", dangerous}, {"run_id", ctx.run_id}};
  // Merged last, so a key in extra replaces a standard one of the same name; a null extra, as
  // move_path passes, adds nothing.
  if (extra.is_object())
    for (auto it = extra.begin(); it != extra.end(); ++it) payload[it.key()] = it.value();
  // With nobody to ask, the answer is no.
  if (!ctx.request_approval) return {false, NO_APPROVER_REASON};
  return ctx.request_approval(payload);
}

std::string refusal(std::string_view prefix, const Decision& decision) {
  // An empty reason is reported as a refusal by the user.
  return std::string(prefix) + (decision.reason.empty() ? std::string("用户拒绝") : decision.reason);
}

std::string tool_kind(std::string_view name) {
  static const std::pair<const char*, const char*> table[] = {
      {"write_file", "file"},  {"apply_patch", "file"},    {"batch_replace", "file"},  {"create_dir", "file"},
      {"delete_path", "file"}, {"move_path", "file"},      {"run_command", "command"}, {"run_tests", "command"},
      {"run_code", "command"}, {"pip_install", "command"}, {"read_file", "read"},      {"list_files", "read"},
      {"search_code", "read"}, {"git_diff", "read"},       {"web_search", "web"},      {"web_fetch", "web"},
      {"ask_user", "ask"},
  };
  for (const auto& [n, k] : table)
    if (name == n) return k;
  if (name.substr(0, 5) == "ext__") return "extension";
  return "other";
}

}  // namespace nimbra::tools

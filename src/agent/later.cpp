// The run's pieces that are not built yet: the agent team of a multi-agent plan, the offline command
// mode and its recogniser, and memory extraction. Each answers the way a missing piece is reached:
// a run still ends with a stored answer and its status, and nothing else changes.
#include "agent/run.h"

namespace nimbra::agent {

// Stored as the answer of a run without models (and of an offline plan once approved).
inline constexpr const char* OFFLINE_UNAVAILABLE =
    "**离线命令模式暂未开放**：当前没有可用的模型，暂时无法在本地处理这条请求。"
    "\n\n请在「设置 → 模型」中接入任意 OpenAI 兼容接口后重试。";

// Stored as the answer of an approved multi-agent plan.
inline constexpr const char* MULTI_UNAVAILABLE =
    "**多智能体执行暂未开放**：计划已获批准，但当前版本还不能并行运行多个智能体，未执行任何操作。"
    "\n\n请关闭「多智能体」开关后重新发送。";

std::string AgentRun::run_multi(const std::string&, const Json&) { return MULTI_UNAVAILABLE; }

std::string AgentRun::run_offline(const std::string&, const Json&) { return OFFLINE_UNAVAILABLE; }

Json AgentRun::heuristic_intent(const std::string&) { return nullptr; }

void AgentRun::maybe_extract_memory(const std::string&, const std::string&) {}

}  // namespace nimbra::agent

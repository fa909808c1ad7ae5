#pragma once
// Shared by the agent tests: text helpers, a scripted model for the summariser, an event recorder, and a
// fresh store holding one project with one conversation.
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agent/context_budget.h"
#include "common/json.h"
#include "db/db.h"
#include "llm/client.h"
#include "unit/support/temp_store.h"

namespace nimbra::test {

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i)
    if (i == text.size() || text[i] == '\n') {
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  return out;
}

inline std::string repeat(const std::string& piece, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += piece;
  return s;
}

// A scripted model for the summariser: each call takes the next reply; a reply of nullopt fails
// like an endpoint error; with nothing left it answers empty text.
struct FakeModel {
  std::string name;
  std::deque<std::optional<std::string>> replies;
  bool cancel = false;
  std::vector<std::string> prompts;
  std::vector<std::pair<double, int>> params;
};

using Replies = std::deque<std::optional<std::string>>;
inline std::shared_ptr<FakeModel> fake(const std::string& name, Replies replies = {}, bool cancel = false) {
  auto m = std::make_shared<FakeModel>();
  m->name = name;
  m->replies = std::move(replies);
  m->cancel = cancel;
  return m;
}

inline agent::Completer completer(const std::shared_ptr<FakeModel>& m) {
  return {m->name, [m](const Json& messages, double temperature, int max_tokens) -> std::string {
            m->prompts.push_back(messages.at(0).at("content").get<std::string>());
            m->params.emplace_back(temperature, max_tokens);
            EXPECT_EQ(messages.size(), 1u);
            EXPECT_EQ(messages[0]["role"], "user");
            if (m->cancel) throw llm::LLMCancelled();
            if (m->replies.empty()) return "";
            auto r = m->replies.front();
            m->replies.pop_front();
            if (!r) throw llm::LLMError("模型返回 HTTP 500：boom", 500);
            return *r;
          }};
}

struct Events {
  std::vector<std::pair<std::string, Json>> list;
  agent::EmitFn fn() {
    return [this](const std::string& kind, const Json& payload) { list.emplace_back(kind, payload); };
  }
  std::vector<Json> of(const std::string& kind) const {
    std::vector<Json> out;
    for (const auto& [k, p] : list)
      if (k == kind) out.push_back(p);
    return out;
  }
};

// A fresh store with one project and one conversation in it.
class Stored : public FreshStore {
 protected:
  void SetUp() override {
    FreshStore::SetUp();
    project_id = db::create_project("测试", (nimbra::test::temp_root() / "ws").string())["id"].get<std::string>();
    sid = db::create_session(project_id)["id"].get<std::string>();
  }

  // Ten alternating messages of 498 tokens each (2800 characters of one letter per message).
  std::vector<int64_t> add_ten() {
    std::vector<int64_t> ids;
    for (int i = 0; i < 10; ++i)
      ids.push_back(db::add_message(sid, i % 2 == 0 ? "user" : "assistant",
                                    std::string(2800, static_cast<char>('a' + i)),
                                    i % 2 == 0 ? Json{{"kind", "user"}} : Json::object()));
    return ids;
  }
  agent::ContextEnv env_with(std::vector<std::shared_ptr<FakeModel>> models, int64_t window = 4000) {
    agent::ContextEnv env;
    env.profile.context_window = window;
    for (auto& m : models) env.clients.push_back(completer(m));
    env.emit = events.fn();
    return env;
  }

  std::string project_id, sid;
  Events events;
};

}  // namespace nimbra::test

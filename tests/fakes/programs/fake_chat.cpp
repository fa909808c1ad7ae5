// The fake chat-completions endpoint as a program of its own, for tests that are not written in C++
// (the browser tests) and for benchmarks. It listens on a free port of 127.0.0.1, prints
// "fake chat listening on http://127.0.0.1:<port>/v1" and serves until SIGTERM or SIGINT.
//
//   fake_chat [--script FILE] [--port-file FILE]
//
// Replies are scripted as JSON, from the file given with --script (an array) and at run time through
// its own control routes, which the chat requests never reach:
//   POST /__control/push     a reply, or an array of replies, appended to the queue
//   POST /__control/default  the reply given when the queue is empty
//   POST /__control/release  ends every current pause and stall
//   GET  /__control/requests the chat requests received so far: [{method, path, json}]
//   GET  /__control/pending  {"pending": replies still queued}
//
// A reply is one of
//   {"text": "...", "pieces": 3, "finish": "stop"}            streamed content
//   {"tool": {"id": "call_1", "name": "write_file", "arguments": "{...}"}, "pieces": 1}
//   {"error": 500, "body": "..."}                               a non-streamed failure
//   {"steps": [...]}                                            built piece by piece, each step one of
//       {"content": "...", "pieces": n}, {"reasoning": "..."}, {"tool_call": {"index", "id", "name",
//       "arguments", "pieces"}}, {"finish": "stop"}, {"usage": {...}}, {"pause": s}, {"stall": s},
//       {"drop": true}, {"done": true}
// with the options "chunk_delay", "first_byte_delay" (seconds) and "status"; "model" names the model in
// the chunks of a "steps" reply.
#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "fakes/chat_server.h"

using nimbra::Json;
using nimbra::fakes::ChatServer;
using nimbra::fakes::RecordedRequest;
using nimbra::fakes::Reply;

namespace {

std::atomic<bool> g_stop{false};

void on_signal(int) { g_stop = true; }

size_t pieces_of(const Json& spec) { return spec.value("pieces", static_cast<size_t>(1)); }

Reply step_reply(const Json& steps, const std::string& model) {
  Reply r = Reply::stream();
  if (!model.empty()) r.model(model);
  for (const Json& s : steps) {
    if (s.contains("content")) r.content(s["content"].get<std::string>(), pieces_of(s));
    else if (s.contains("reasoning")) r.reasoning(s["reasoning"].get<std::string>());
    else if (s.contains("tool_call")) {
      const Json& c = s["tool_call"];
      r.tool_call(c.value("index", 0), c.value("id", std::string("call_1")), c.value("name", std::string()),
                  c.value("arguments", std::string("{}")), pieces_of(c));
    } else if (s.contains("finish")) r.finish(s["finish"].get<std::string>());
    else if (s.contains("usage")) r.usage(s["usage"]);
    else if (s.contains("pause")) r.pause(s["pause"].get<double>());
    else if (s.contains("stall")) r.stall(s["stall"].get<double>());
    else if (s.contains("drop")) r.drop();
    else if (s.contains("done")) r.done();
    else throw std::invalid_argument("unknown step: " + s.dump());
  }
  return r;
}

Reply reply_of(const Json& spec) {
  if (!spec.is_object()) throw std::invalid_argument("a reply must be an object");
  Reply r = Reply::stream();
  if (spec.contains("text")) {
    r = Reply::text(spec["text"].get<std::string>(), pieces_of(spec), spec.value("finish", std::string("stop")));
  } else if (spec.contains("tool")) {
    const Json& t = spec["tool"];
    r = Reply::tool(t.value("id", std::string("call_1")), t.value("name", std::string()),
                    t.value("arguments", std::string("{}")), pieces_of(spec));
  } else if (spec.contains("error")) {
    r = Reply::error(spec["error"].get<int>(),
                     spec.value("body", std::string(R"({"error":{"message":"fake failure"}})")));
  } else if (spec.contains("steps")) {
    r = step_reply(spec["steps"], spec.value("model", std::string()));
  } else {
    throw std::invalid_argument("a reply needs text, tool, error or steps");
  }
  if (spec.contains("chunk_delay")) r.chunk_delay(spec["chunk_delay"].get<double>());
  if (spec.contains("first_byte_delay")) r.first_byte_delay(spec["first_byte_delay"].get<double>());
  if (spec.contains("status")) r.status(spec["status"].get<int>());
  return r;
}

void push_spec(ChatServer& fake, const Json& spec) {
  if (spec.is_array())
    for (const Json& s : spec) fake.push(reply_of(s));
  else fake.push(reply_of(spec));
}

bool is_control(const std::string& path) { return path.rfind("/__control/", 0) == 0; }

std::optional<Reply> control(ChatServer& fake, const RecordedRequest& req) {
  if (!is_control(req.path)) return std::nullopt;
  std::string what = req.path.substr(11);
  try {
    if (what == "push") push_spec(fake, req.json);
    else if (what == "default") fake.set_default(reply_of(req.json));
    else if (what == "release") fake.release_stalls();
    else if (what == "pending") return Reply::json({{"pending", fake.pending()}});
    else if (what == "requests") {
      Json out = Json::array();
      for (const RecordedRequest& r : fake.requests())
        if (!is_control(r.path)) out.push_back({{"method", r.method}, {"path", r.path}, {"json", r.json}});
      return Reply::json(out);
    } else return Reply::json({{"ok", false}, {"error", "unknown control route"}}, 404);
  } catch (const std::exception& e) {
    return Reply::json({{"ok", false}, {"error", e.what()}}, 400);
  }
  return Reply::json({{"ok", true}});
}

}  // namespace

int main(int argc, char** argv) {
  std::string script, port_file;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--script" && i + 1 < argc) script = argv[++i];
    else if (a == "--port-file" && i + 1 < argc) port_file = argv[++i];
    else {
      std::cerr << "usage: fake_chat [--script FILE] [--port-file FILE]\n";
      return 2;
    }
  }
  std::signal(SIGTERM, on_signal);
  std::signal(SIGINT, on_signal);
  ChatServer fake;
  try {
    if (!script.empty()) {
      std::ifstream in(script);
      if (!in) throw std::runtime_error("cannot read " + script);
      std::stringstream text;
      text << in.rdbuf();
      push_spec(fake, Json::parse(text.str()));
    }
  } catch (const std::exception& e) {
    std::cerr << "fake_chat: " << e.what() << "\n";
    return 2;
  }
  fake.set_handler([&fake](const RecordedRequest& req) { return control(fake, req); });
  if (!port_file.empty()) std::ofstream(port_file) << fake.port() << "\n";
  std::cout << "fake chat listening on " << fake.base_url() << std::endl;
  while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  fake.stop();
  return 0;
}

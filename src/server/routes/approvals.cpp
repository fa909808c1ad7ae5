// Decisions on approvals and answers to questions, and the lists of what is still pending.
#include "server/approvals.h"
#include "server/routes.h"

namespace nimbra::server {

// The handlers capture the broker's address and not a copy, so the broker must outlive the
// returned table and every request served through it.
RouteTable approval_routes(ApprovalBroker& broker) {
  ApprovalBroker* b = &broker;
  return {
      {"POST",
       "/api/approvals/{aid}",
       [b](const Request& req) {
         Json body = req.json_object();
         // A decision that is not text never matches allow or deny and is refused as such.
         std::string decision = "deny";
         // Only a missing key keeps the default: {} denies, while {"decision": null} or
         // {"decision": 5} passes an empty string to the broker.
         if (auto it = body.find("decision"); it != body.end())
           decision = it->is_string() ? it->get<std::string>() : std::string();
         // contains() is asked first because operator[] on a non-const object would insert a null
         // under a missing key.
         bool remember = body.contains("remember") && truthy(body["remember"]);
         return json_response(b->decide_approval(req.param("aid"), decision, remember));
       },
       "Allows or denies a pending approval",
       {},
       {{"decision", "string", false, "allow or deny (default deny)"},
        {"remember", "boolean", false, "allow this kind from now on (not for commands)"}}},
      {"GET", "/api/approvals/pending",
       [b](const Request&) {
         // This path also fits the {aid} pattern above; the two routes are told apart by method,
         // GET here and POST there.
         return json_response({{"approvals", b->pending_approvals()}});
       },
       "Approvals still waiting for a decision, oldest first"},
      {"POST",
       "/api/asks/{aid}",
       [b](const Request& req) {
         Json body = req.json_object();
         return json_response(
             b->answer_user_input(req.param("aid"), read_text(body, "answer"), read_text(body, "via")));
       },
       "Answers a question the agent asked",
       {},
       {{"answer", "string", false, "the answer (blank skips the question)"},
        {"via", "string", false, "how it was answered"}}},
      {"GET", "/api/asks/pending",
       [b](const Request&) {
         // As with approvals, GET separates this list from the POST route whose {aid} could also
         // read "pending".
         return json_response({{"asks", b->pending_asks()}});
       },
       "Questions still waiting for an answer, oldest first"},
  };
}

RouteTable routes_approvals() { return approval_routes(BROKER()); }

}  // namespace nimbra::server

/*
 * Turns raw HTTP requests into ChatCalls and ChatAnswers back into chat-completion JSON. The
 * server runs answer() on a connection's own thread; it parses the request, asks the script and
 * builds the reply. The script is the state shared with the test, so mutex_ guards it, while
 * calls() parses the server's recorded requests afresh.
 */
#include "tests/support/chat_server.hpp"

#include <utility>

namespace kivo::test {

namespace {

ChatCall read_call(const HttpRequest& request) {
  // A call that stops at one of the checks below is still returned, with the request kept and
  // system and user left empty.
  ChatCall call{request, json::try_parse(request.body), {}, {}};
  if (!call.body || !call.body->is_object()) return call;
  const auto messages = call.body->find("messages");
  if (messages == call.body->end() || !messages->is_array()) return call;
  for (const auto& m : *messages) {
    if (!m.is_object() || !m.contains("role") || !m.contains("content") || !m["content"].is_string()) continue;
    if (m["role"] == "system" && call.system.empty()) call.system = m["content"].get<std::string>();
    if (m["role"] == "user" && call.user.empty()) call.user = m["content"].get<std::string>();
  }
  return call;
}

}  // namespace

// The total is derived: 11 and 7 give 18. Without a cost the member stays, as null.
json::Json chat_usage(long prompt_tokens, long completion_tokens, std::optional<double> cost) {
  json::Json u = json::Json::object();
  u["prompt_tokens"] = prompt_tokens;
  u["completion_tokens"] = completion_tokens;
  u["total_tokens"] = prompt_tokens + completion_tokens;
  u["cost"] = cost ? json::Json(*cost) : json::Json(nullptr);
  return u;
}

ChatAnswer chat_text(std::string content) {
  ChatAnswer a;
  a.content = std::move(content);
  a.usage = chat_usage(11, 7, 0.0001);
  return a;
}

// server_ accepts connections as soon as it is built, so mutex_ and script_ must be initialised
// before it.
ChatServer::ChatServer(Script script)
    : script_(std::move(script)), server_([this](const HttpRequest& r) { return answer(r); }) {}

void ChatServer::set_script(Script script) {
  std::lock_guard lock(mutex_);
  script_ = std::move(script);
}

std::vector<ChatCall> ChatServer::calls() const {
  std::vector<ChatCall> out;
  for (const auto& r : server_.requests()) out.push_back(read_call(r));
  return out;
}

HttpReply ChatServer::answer(const HttpRequest& request) {
  if (request.method != "POST" || request.path() != "/v1/chat/completions") return reply(404, "not here");
  const ChatCall call = read_call(request);
  // The script runs on a copy, outside the lock, so a slow one holds up neither parallel calls nor
  // set_script(). Parallel calls may run it at the same time: state it captures by reference needs
  // its own lock.
  Script script;
  {
    std::lock_guard lock(mutex_);
    script = script_;
  }
  const ChatAnswer a = script ? script(call) : chat_text(call.user);

  HttpReply r;
  r.delay = a.delay;
  r.drop = a.drop;
  r.status = a.status;
  r.headers = {{"Content-Type", "application/json"}};
  // A raw body wins over the error page and keeps the chosen status.
  if (a.raw) {
    r.body = *a.raw;
  } else if (a.status != 200) {
    r.body = R"({"error": {"message": "stand-in failure", "type": "server_error"}})";
  } else {
    json::Json message = json::Json::object();
    message["role"] = "assistant";
    message["content"] = a.content ? json::Json(*a.content) : json::Json(nullptr);
    json::Json choice = json::Json::object();
    choice["index"] = 0;
    choice["message"] = std::move(message);
    choice["finish_reason"] = "stop";
    json::Json body = json::Json::object();
    body["id"] = "chatcmpl-standin";
    body["object"] = "chat.completion";
    body["choices"] = json::Json::array({std::move(choice)});
    if (a.usage) body["usage"] = *a.usage;
    r.body = json::dump(body);
  }
  return r;
}

}  // namespace kivo::test

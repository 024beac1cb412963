// A stand-in chat-completions service (the OpenAI-compatible API the AI editor talks to)
// on 127.0.0.1. It records every call and answers each one as the test's script says:
// a text, with or without `usage`, late, with an error status, with a broken body, or by
// closing the connection. The script sees the call, so parallel calls can be told apart
// by what they carry.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "tests/support/http_server.hpp"

namespace kivo::test {

struct ChatCall {
  HttpRequest request;
  std::optional<json::Json> body;  // absent when the body is not JSON
  // The first system and user messages' content, "" when missing.
  std::string system;
  std::string user;
};

struct ChatAnswer {
  std::optional<std::string> content = std::string();  // absent: "content": null
  std::optional<json::Json> usage;                     // absent: no "usage" member
  int status = 200;                                    // other than 200: an error page
  std::chrono::milliseconds delay{0};                  // wait before answering
  bool drop = false;                                   // close the connection, no answer
  std::optional<std::string> raw;                      // sent as the body instead (broken JSON, no "choices")
};

// An answer with `content` and a usage of 11 prompt and 7 completion tokens costing 0.0001.
ChatAnswer chat_text(std::string content);
json::Json chat_usage(long prompt_tokens, long completion_tokens, std::optional<double> cost);

class ChatServer {
 public:
  using Script = std::function<ChatAnswer(const ChatCall&)>;

  // Without a script every call gets its user message back as the answer.
  explicit ChatServer(Script script = {});

  void set_script(Script script);
  // The base address the editor is given ("/chat/completions" is appended to it).
  std::string base_url() const { return server_.url("/v1"); }
  // Every call received, in order of arrival (other paths included).
  std::vector<ChatCall> calls() const;
  std::size_t call_count() const { return server_.request_count(); }
  bool wait_for_calls(std::size_t count) const { return server_.wait_for_requests(count); }

 private:
  HttpReply answer(const HttpRequest& request);

  mutable std::mutex mutex_;
  Script script_;
  HttpServer server_;  // last: stops before the script goes
};

}  // namespace kivo::test

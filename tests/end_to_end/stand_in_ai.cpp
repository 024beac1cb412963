// The AI service for the end-to-end tests, on 127.0.0.1, run as a program of its own so
// that a shell script can point the listener at it: chat completions (the AI editor and
// voice commands) and audio transcriptions (cloud recognition). It prints its base
// address ("http://127.0.0.1:PORT/v1") on the first line, then one line for each request:
// "chat " and the user message on one line (line breaks as \n), or "transcribe". How it
// answers is read from FILE at every request, so a test can change it between takes:
//   echo        chat: the user message back; transcription: status 500
//   fail        status 500 to everything
//   text WORDS  chat: WORDS as the answer; transcription: status 500
// Anything else, or no file, is "echo". It runs until it is killed.
//   stand_in_ai FILE
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>

#include "common/json.hpp"
#include "tests/support/http_server.hpp"

namespace {

std::string one_line(const std::string& s) {
  std::string out;
  for (char c : s) out += c == '\n' ? std::string("\\n") : std::string(1, c);
  return out;
}

std::string read_mode(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

std::string user_message(const std::string& body) {
  const auto j = kivo::json::try_parse(body);
  if (!j || !j->is_object() || !j->contains("messages") || !(*j)["messages"].is_array()) return "";
  for (const auto& m : (*j)["messages"])
    if (m.is_object() && m.value("role", "") == "user" && m.contains("content") && m["content"].is_string())
      return m["content"].get<std::string>();
  return "";
}

kivo::test::HttpReply chat_answer(const std::string& content) {
  using kivo::json::Json;
  Json message = Json::object();
  message["role"] = "assistant";
  message["content"] = content;
  Json choice = Json::object();
  choice["index"] = 0;
  choice["message"] = std::move(message);
  choice["finish_reason"] = "stop";
  Json usage = Json::object();
  usage["prompt_tokens"] = 11;
  usage["completion_tokens"] = 7;
  usage["total_tokens"] = 18;
  Json body = Json::object();
  body["id"] = "chatcmpl-standin";
  body["object"] = "chat.completion";
  body["choices"] = Json::array({std::move(choice)});
  body["usage"] = std::move(usage);
  return kivo::test::reply(200, kivo::json::dump(body), {{"Content-Type", "application/json"}});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: stand_in_ai FILE\n");
    return 2;
  }
  const std::string file = argv[1];
  std::mutex out;
  auto say = [&out](const std::string& line) {
    std::lock_guard lock(out);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  };
  kivo::test::HttpServer server([&](const kivo::test::HttpRequest& r) {
    const std::string mode = read_mode(file);
    const kivo::test::HttpReply failure =
        kivo::test::reply(500, R"({"error": {"message": "stand-in failure"}})", {{"Content-Type", "application/json"}});
    if (r.method == "POST" && r.path() == "/v1/audio/transcriptions") {
      say("transcribe");
      return failure;
    }
    if (r.method != "POST" || r.path() != "/v1/chat/completions") return kivo::test::reply(404, "not here");
    const std::string user = user_message(r.body);
    say("chat " + one_line(user));
    if (mode == "fail") return failure;
    if (mode.rfind("text ", 0) == 0) return chat_answer(mode.substr(5));
    return chat_answer(user);
  });
  std::printf("%s\n", server.url("/v1").c_str());
  std::fflush(stdout);
  for (;;) pause();
}

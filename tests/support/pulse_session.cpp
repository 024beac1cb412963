/*
 * Runs a private PulseAudio server in a temporary folder, with null sinks in place of real sound
 * devices. The constructor points the process's environment at that folder before start() launches
 * the server, so the tools started later look there too. start() then waits for the server to
 * answer and adds the sinks; stop() ends the recorders and the server, and the destructor removes
 * the folder.
 */
#include "tests/support/pulse_session.hpp"

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace kivo::test {

using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  // The condition is tested before the clock, so it is tried at least once even with a wait of 0.
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

PulseSession::PulseSession() {
  // mkdtemp() writes the final name over the X's, so this must be a writable array.
  char pattern[] = "/tmp/kivo-pulse-XXXXXX";
  if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
  dir_ = pattern;
  std::filesystem::create_directories(dir_ / "home");
  std::filesystem::create_directories(dir_ / "xdg");
  // The XDG rules want the runtime folder open to its owner only.
  std::filesystem::permissions(dir_ / "xdg", std::filesystem::perms::owner_all);
  setenv("HOME", (dir_ / "home").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (dir_ / "xdg").c_str(), 1);
  // The tools must never start a server of their own (autospawn) while ours comes up or
  // is stopped: one that is not our child would outlive the test.
  std::ofstream(dir_ / "client.conf") << "autospawn = no\n";
  setenv("PULSE_CLIENTCONFIG", (dir_ / "client.conf").c_str(), 1);
  // Values inherited from the user's session would lead clients to another server or device.
  unsetenv("PULSE_SERVER");
  unsetenv("PULSE_SOURCE");
  unsetenv("PULSE_SINK");
  start();
}

PulseSession::~PulseSession() {
  stop();
  // With an error code remove_all() reports failure without throwing, which a destructor must not
  // do.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void PulseSession::start() {
  server_ = Process({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
                     "--disable-shm=yes", "--load=module-native-protocol-unix",
                     "--log-target=file:" + (dir_ / "pulse.log").string()});
  // The server is launched before it can take connections, so it is polled until pactl gets an
  // answer.
  if (!eventually([&] { return pactl({"info"}).first == 0; }, 30s))
    throw std::runtime_error("pulseaudio did not start; see " + (dir_ / "pulse.log").string());
  add_sink("speakers", "Speakers");
  add_sink("fakemic", "FakeMic");
  pactl({"set-default-sink", "speakers"});
  // Recording from the default source yields whatever is played into fakemic.
  pactl({"set-default-source", "fakemic.monitor"});
}

void PulseSession::stop() {
  for (Process& p : keep_alive_) p.stop();
  keep_alive_.clear();
  server_.stop();
}

std::pair<int, std::string> PulseSession::pactl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"pactl"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv);
}

int PulseSession::add_sink(const std::string& name, const std::string& description) {
  auto [status, out] = pactl({"load-module", "module-null-sink", "sink_name=" + name, "norewinds=1",
                              "sink_properties=device.description=" + description});
  if (status != 0) throw std::runtime_error("cannot load a null sink " + name);
  keep_alive_.emplace_back(std::vector<std::string>{"parec", "-d", name + ".monitor", "--latency-msec=10",
                                                    "--raw", "/dev/null"});
  // pactl prints the index of the module it loaded, and that is the result.
  return std::stoi(out);
}

std::filesystem::path PulseSession::write_wav(const std::string& name, const std::vector<float>& samples,
                                              int rate) {
  // Lowest byte first, as WAV wants: 0x1234 in 2 bytes becomes 0x34, 0x12.
  auto le = [](std::string& out, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  std::string data;
  // Clamped before scaling so loud samples don't wrap round: 1.5 becomes 32767, -1 becomes -32767,
  // 0.5 becomes 16384.
  for (float s : samples)
    le(data, static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(std::clamp(s, -1.0f, 1.0f) * 32767))), 2);
  std::string wav = "RIFF";
  // Counts all that follows this field: 4 for "WAVE", 24 for the format chunk, 8 for the data
  // header, then the samples. 480 samples take 960 bytes and give 996.
  le(wav, static_cast<std::uint32_t>(36 + data.size()), 4);
  wav += "WAVEfmt ";
  le(wav, 16, 4);
  le(wav, 1, 2);
  le(wav, 1, 2);
  le(wav, static_cast<std::uint32_t>(rate), 4);
  // Bytes per second, at 2 bytes per mono sample: a rate of 48000 gives 96000.
  le(wav, static_cast<std::uint32_t>(rate * 2), 4);
  le(wav, 2, 2);
  le(wav, 16, 2);
  wav += "data";
  le(wav, static_cast<std::uint32_t>(data.size()), 4);
  wav += data;
  const auto path = dir_ / name;
  // The temporary stream closes at the end of the statement, so the file is written out before its
  // path is returned.
  std::ofstream(path, std::ios::binary) << wav;
  return path;
}

}  // namespace kivo::test

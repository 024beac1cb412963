// Keyword mining runs on the model-loading thread at start-up, so it must stay far
// below what a user would notice; learning from a field reads the field's whole text
// every time a watch ends. Each is timed against a baseline measured in the same run:
// reading the same source files (the least the miner must do), and splitting the
// field's text into words (the least the learner must do).
//
//   learning_bench [takes transcripts notes]   (defaults 20000 200 2000)
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "common/text.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "learning/hoc_tu_sua.hpp"
#include "learning/tao_tu_khoa.hpp"
#include "storage/noi_luu.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kivo;

// The default word pools for generated text. Both must hold at least one word, because sentence()
// picks an index below the pool's size.
const std::vector<std::string> vietnamese = {
    "anh", "em", "mở", "giúp", "với", "nhé", "được", "không", "cái", "này", "làm", "sao",
    "cho", "phần", "mềm", "hôm", "nay", "chạy", "thử", "lại", "viết", "đoạn", "sửa", "lỗi"};
const std::vector<std::string> english = {
    "Claude", "Code", "GitHub", "Docker", "Kubernetes", "Terraform", "React", "Python",
    "deploy", "commit", "pull", "request", "API", "token", "prompt", "model", "Whisper",
    "ChatGPT", "OpenAI", "Vercel", "Supabase", "Postgres", "Redis", "webhook", "Figma"};

// The sequence depends only on the seed and the order of calls, so runs with the same counts and
// the same standard library work on identical text.
class Words {
 public:
  explicit Words(unsigned seed, std::vector<std::string> vi = vietnamese, std::vector<std::string> en = english)
      : rng_(seed), vi_(std::move(vi)), en_(std::move(en)) {}
  // Returns n words joined by single spaces, or an empty string when n is zero or less. Each word
  // takes two draws: pick(4) chooses the English list about one time in four, then a second pick
  // chooses the word.
  std::string sentence(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
      if (i) out += ' ';
      const auto& list = pick(4) == 0 ? en_ : vi_;
      out += list[pick(static_cast<int>(list.size()))];
    }
    return out;
  }
  // Uniform over 0 to n - 1, both ends included, so n must be at least 1. Every call advances
  // rng_, so an extra call changes all the text that follows.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

 private:
  std::mt19937 rng_;
  std::vector<std::string> vi_, en_;
};

// Processor time of this thread, so that a busy machine does not blur the figures; the
// work is single-threaded and its files are in the page cache after the first round.
double cpu_now() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

// Keeps the fastest of the repeats, since interference can only add time. Work handed to another
// thread would not be counted, because cpu_now() reads the calling thread's clock.
double seconds(const std::function<void()>& work, int repeats) {
  double best = 1e9;
  for (int i = 0; i < repeats; ++i) {
    const double start = cpu_now();
    work();
    best = std::min(best, cpu_now() - start);
  }
  return best;
}

void put(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  // The temporary stream is closed at the end of this statement, so the bytes are written out
  // before a caller goes on to read the file.
  std::ofstream(path, std::ios::binary) << bytes;
}

void make_sources(const fs::path& root, int takes, int transcripts, int notes) {
  Words words(7);
  std::string history;
  for (int i = 0; i < takes; ++i) {
    // Between 8 and 37 words, as pick(30) gives 0 to 29.
    const std::string text = words.sentence(8 + words.pick(30));
    history += json::dump(json::Json{{"luc", "2025-01-31T14:05:00"}, {"app", "code"}, {"tho", text},
                                     {"cuoi", text}}) +
               "\r\n";
  }
  put(root / "nha" / "data" / "lich-su.jsonl", history);
  for (int f = 0; f < transcripts; ++f) {
    std::string lines;
    for (int r = 0; r < 150; ++r) {
      // Records 0, 3, 6 and so on are the user's: 50 short ones of 25 words against 100 replies of
      // 120 words in each transcript.
      const bool user = r % 3 == 0;
      // With r below 150, f * 1000 + r never repeats across files: record 7 of transcript 2 gets
      // 2007.
      json::Json record{{"type", user ? "user" : "assistant"}, {"uuid", std::to_string(f * 1000 + r)},
                        {"message", {{"role", user ? "user" : "assistant"},
                                     {"content", words.sentence(user ? 25 : 120)}}}};
      lines += json::dump(record) + "\n";
    }
    // Transcripts are spread over at most 20 project folders: number 23 becomes p3/s23.jsonl.
    const fs::path file = root / "home" / ".claude" / "projects" / ("p" + std::to_string(f % 20)) /
                          ("s" + std::to_string(f) + ".jsonl");
    fs::create_directories(file.parent_path());
    put(file, lines);
  }
  for (int n = 0; n < notes; ++n) {
    std::string text = "---\ntags: [x]\n---\n# Ghi chú\n";
    for (int p = 0; p < 20; ++p) text += words.sentence(40) + "\n\n";
    // Notes are spread over at most 40 folders in the same way: note 85 goes into muc5.
    const fs::path file = root / "notes" / ("muc" + std::to_string(n % 40)) / ("note " + std::to_string(n) + ".md");
    fs::create_directories(file.parent_path());
    put(file, text);
  }
  put(root / "nha" / "cau-hinh.json",
                    json::dump(json::Json{{"thu_muc_bo_nao", (root / "notes").string()}}));
}

// Loads each file whole through read_file, the settings file included, and returns the sum of
// their sizes.
std::uintmax_t read_everything(const fs::path& root) {
  std::uintmax_t bytes = 0;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) bytes += read_file(e.path()).size();
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  const int takes = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int transcripts = argc > 2 ? std::atoi(argv[2]) : 200;
  const int notes = argc > 3 ? std::atoi(argv[3]) : 2000;

  // mkdtemp overwrites the X's in place, so the pattern has to be a writable string.
  std::string pattern = (fs::temp_directory_path() / "kivo-learning-bench-XXXXXX").string();
  const fs::path root = ::mkdtemp(pattern.data());
  fs::create_directories(root / "nha" / "data");
  // The folders and HOME are redirected to the temporary tree before any tao_tu_khoa call, so the
  // mining is pointed at generated files and not at the user's own.
  noi_luu::dat_thu_muc({root / "goc", root / "nha", root / "nha" / "data"});
  setenv("HOME", (root / "home").c_str(), 1);
  make_sources(root, takes, transcripts, notes);

  std::uintmax_t bytes = 0;
  // Runs before the mining, so these reads also bring the files into the page cache for the later
  // timings.
  const double read_time = seconds([&] { bytes = read_everything(root); }, 3);
  std::size_t found = 0;
  const double mining = seconds([&] { found = tao_tu_khoa::chay().size(); }, 3);
  // Filled by the two gathering runs and kept, so that the counting below is timed without any
  // file reading.
  std::vector<std::string> texts, note_texts;
  const double gather = seconds([&] { texts = tao_tu_khoa::lay_van_ban(); }, 3);
  const double gather_notes = seconds([&] { note_texts = tao_tu_khoa::lay_bo_nao(); }, 3);
  const double count = seconds([&] { tao_tu_khoa::dem_tu_khoa(texts, note_texts, 200); }, 3);
  // An empty first list leaves only the notes' share of the counting.
  const double count_notes = seconds([&] { tao_tu_khoa::dem_tu_khoa({}, note_texts, 200); }, 3);
  std::printf("keyword mining: %d takes, %d transcripts, %d notes (%.1f MB)\n", takes, transcripts,
              notes, bytes / 1e6);
  std::printf("  read the files   %8.1f ms\n", read_time * 1e3);
  std::printf("  tao_tu_khoa      %8.1f ms   ratio %.1f   (%zu keywords)\n", mining * 1e3,
              mining / read_time, found);
  std::printf("    reading: history and transcripts %.1f ms, notes %.1f ms\n", gather * 1e3,
              gather_notes * 1e3);
  std::printf("    counting %.1f ms (%zu texts, %zu notes; the notes alone %.1f ms)\n", count * 1e3,
              texts.size(), note_texts.size(), count_notes * 1e3);

  // Filler without the delivered words, so the passage is found once, as in a real
  // document around a dictated paragraph.
  Words words(11, {"hôm", "nay", "viết", "đoạn", "sửa", "lỗi", "phần", "mềm", "được", "không"},
              {"GitHub", "Docker", "Redis", "Figma", "token", "model"});
  // The field holds this passage with "cờ lốt cốt" turned into "Claude Code" and "vơ xồn" into
  // "Vercel", the rest unchanged, which gives the learner two corrections to find.
  const std::string delivered = "anh mở cờ lốt cốt lên rồi chạy thử cái deploy lên vơ xồn giúp em nhé";
  // The 15-word passage sits near the middle: 2500 + 15 + 2484 makes 4999 words separated by
  // spaces.
  std::string field = words.sentence(2500) + " anh mở Claude Code lên rồi chạy thử cái deploy lên Vercel giúp em nhé " +
                      words.sentence(2484);
  // Storing the size in a volatile keeps the compiler from dropping the split as unused work.
  const double split = seconds([&] { volatile auto n = kivo::split_words(field).size(); (void)n; }, 20);
  // No result and an empty list both print as 0 pairs.
  std::optional<std::vector<hoc::CapSua>> learned;
  const double learn = seconds([&] { learned = hoc::hoc_tu_doan(delivered, field); }, 20);
  std::printf("hoc_tu_doan on a %zu-word field text\n", kivo::split_words(field).size());
  std::printf("  split into words %8.2f ms\n", split * 1e3);
  std::printf("  hoc_tu_doan      %8.2f ms   ratio %.1f   (%zu pairs)\n", learn * 1e3, learn / split,
              learned ? learned->size() : 0);

  fs::remove_all(root);
  return 0;
}

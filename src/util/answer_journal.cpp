#include "util/answer_journal.hpp"

#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "util/standard_output.hpp"

namespace zarn::util {

namespace {

// A question's text as the journal keeps it: its length and hash, so that a long menu keeps no
// copy of it.
struct Shown {
  size_t size = 0;
  size_t hash = 0;
  static Shown Of(const std::string& text) { return {text.size(), std::hash<std::string_view>{}(text)}; }
  bool operator==(const Shown&) const = default;
};

struct Asked {
  std::string about;
  Shown text;
  std::optional<std::string> answer;  // nothing: the end of input
  bool given = false;                 // replaying: given again already
};

struct Journal {
  std::vector<Asked> asked;  // the first run's, in order
  std::map<std::string, std::string> kept;
  bool replaying = false;
  bool lastGivenAgain = false;  // the last read was answered from the first run
};

Journal* g_journal = nullptr;
Question* g_open = nullptr;  // the innermost question made

}  // namespace

AnswerJournal::AnswerJournal() {
  if (g_journal) return;
  g_journal = new Journal;
  open_ = true;
}

AnswerJournal::~AnswerJournal() {
  if (!open_) return;
  delete g_journal;
  g_journal = nullptr;
}

void AnswerJournal::Replay() {
  if (open_) g_journal->replaying = true;
}

Question* Question::collecting() {
  return g_journal != nullptr && g_open != nullptr && !g_open->read_ ? g_open : nullptr;
}

Question::Question(std::string about) {
  if (!g_journal || Question::collecting()) return;
  open_ = true;
  about_ = std::move(about);
  outer_ = g_open;
  g_open = this;
}

Question::~Question() {
  if (!open_) return;
  // A question that never came to its read: what it held back goes out after all.
  if (g_journal && g_journal->replaying && !read_) WriteStandardOutput(text_);
  g_open = outer_;
}

void KeepForRerun(const std::string& name, const std::string& value) {
  if (g_journal && !g_journal->replaying) g_journal->kept[name] = value;
}

std::optional<std::string> KeptForRerun(const std::string& name) {
  if (!g_journal || !g_journal->replaying) return std::nullopt;
  auto it = g_journal->kept.find(name);
  if (it == g_journal->kept.end()) return std::nullopt;
  return it->second;
}

void PrintAfterAnswer(const std::string& text) {
  if (g_journal && g_journal->replaying && g_journal->lastGivenAgain) return;
  WriteStandardOutput(PassPrinted(text));
}

std::string PassPrinted(const std::string& text) {
  Question* asking = Question::collecting();
  if (!asking) return text;
  asking->text_ += text;
  return g_journal->replaying ? std::string() : text;
}

bool AnsweredRead(std::string& line, const std::function<bool(std::string&)>& read) {
  if (!g_journal) return read(line);
  std::string about;
  std::string text;
  Question* asking = Question::collecting();
  if (asking) {
    about = asking->about_;
    text = std::move(asking->text_);
    asking->read_ = true;
  }
  const Shown shown = Shown::Of(text);
  if (g_journal->replaying) {
    for (Asked& a : g_journal->asked) {
      if (a.given || a.about != about || !(a.text == shown)) continue;
      a.given = true;
      g_journal->lastGivenAgain = true;
      line = a.answer.value_or("");
      return a.answer.has_value();
    }
    g_journal->lastGivenAgain = false;
    // A question of its own: shown, and answered from the input.
    if (asking) WriteStandardOutput(text);
    return read(line);
  }
  const bool got = read(line);
  g_journal->asked.push_back({std::move(about), shown, got ? std::optional(line) : std::nullopt});
  return got;
}

}  // namespace zarn::util

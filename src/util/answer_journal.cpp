#include "util/answer_journal.hpp"

#include <cstdio>
#include <functional>
#include <iostream>
#include <optional>
#include <string_view>
#include <vector>

#include "util/standard_output.hpp"

namespace zarn::util {

namespace {

// A printed text as the journal keeps it: its length and hash, so that a command that prints a
// lot keeps no copy of it.
struct Shown {
  size_t size;
  size_t hash;
  static Shown Of(const std::string& text) { return {text.size(), std::hash<std::string_view>{}(text)}; }
  bool operator==(const Shown&) const = default;
};

struct Question {
  std::vector<Shown> shown;           // printed since the answer before
  std::optional<std::string> answer;  // nothing: the end of input
};

struct Journal {
  std::vector<Question> questions;
  std::vector<Shown> shown;  // recording: printed since the last answer
  bool replaying = false;
  size_t next = 0;   // replaying: the question whose text comes now
  size_t seen = 0;   // replaying: how much of its text came
  std::string held;  // replaying: that text, not printed yet
};

Journal* g_journal = nullptr;

bool replayingQuestion() { return g_journal && g_journal->replaying && g_journal->next < g_journal->questions.size(); }

// The rerun went its own way: it gets the screen and the input from here on.
std::string endReplay() {
  g_journal->next = g_journal->questions.size();
  return std::move(g_journal->held);
}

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
  if (!open_) return;
  g_journal->replaying = true;
  g_journal->shown.clear();
}

std::string PassPrinted(const std::string& text) {
  if (!g_journal) return text;
  Journal& j = *g_journal;
  if (!j.replaying) {
    j.shown.push_back(Shown::Of(text));
    return text;
  }
  if (!replayingQuestion()) return text;
  const Question& q = j.questions[j.next];
  if (j.seen < q.shown.size() && q.shown[j.seen] == Shown::Of(text)) {
    ++j.seen;
    j.held += text;
    return {};
  }
  return endReplay() + text;
}

bool ReplayedAnswer(std::string& line, bool& read) {
  if (!replayingQuestion()) return false;
  Journal& j = *g_journal;
  const Question& q = j.questions[j.next];
  if (j.seen < q.shown.size()) {
    WriteStandardOutput(endReplay());
    return false;
  }
  ++j.next;
  j.seen = 0;
  j.held.clear();
  line = q.answer.value_or("");
  read = q.answer.has_value();
  return true;
}

void RecordAnswer(const std::string& line, bool read) {
  if (!g_journal || g_journal->replaying) return;
  g_journal->questions.push_back({std::move(g_journal->shown), read ? std::optional(line) : std::nullopt});
  g_journal->shown.clear();
}

}  // namespace zarn::util

#pragma once
// A command's questions and their answers, for its second run after a refreshed token, so that
// the user answers and sees each question once. While recording, the text printed (util::Print)
// and each line read (util::ReadLine) are kept. After Replay(), the next run's text up to each
// recorded answer is held back while it is the first run's, and the read gets that answer; the
// first text that differs, or a read before all of it came, ends the replay: what was held is
// printed, and from then on text goes out and reads wait for the user. Text still held when the
// journal ends was seen in the first run.
#include <string>

namespace zarn::util {

// The journal ends with its object; one made while another is open does nothing.
class AnswerJournal {
 public:
  AnswerJournal();
  ~AnswerJournal();
  AnswerJournal(const AnswerJournal&) = delete;
  AnswerJournal& operator=(const AnswerJournal&) = delete;
  void Replay();

 private:
  bool open_ = false;
};

// For util::Print: the text to write now, held text first; empty while a replay holds it back.
std::string PassPrinted(const std::string& text);

// For the reader of standard input: true when a replay answers this read, with the line and
// whether one came (false: the end of input).
bool ReplayedAnswer(std::string& line, bool& read);
// For the reader of standard input: the line read from the input (or its end, read false).
void RecordAnswer(const std::string& line, bool read);

}  // namespace zarn::util

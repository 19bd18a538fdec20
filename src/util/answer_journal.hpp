#pragma once
// A command's questions and their answers, for its second run after a refreshed token, so that
// the user answers and sees each question once. An answer is kept with its question: the text
// the question printed (util::Print) before its read (util::ReadLine) and what it is about. After
// Replay(), a question asked again gets the first run's answer to the same question (the n-th
// time it is asked, the n-th such answer) and its text is not shown again, whatever the rerun
// printed before it; a question the first run did not ask is shown and read from the input.
#include <functional>
#include <optional>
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

// One question of a command: what is printed from here to its first read is its text (a menu, a
// page of records and the prompt after it), and that read its answer. `about` tells apart
// questions of the same text (the service a path is asked for). A question opened while another
// has not come to its read yet is part of that one. A read outside any question counts as a
// question without text: its prompt was already out. Questions end in the reverse order of their
// making.
class Question {
 public:
  explicit Question(std::string about = {});
  ~Question();
  Question(const Question&) = delete;
  Question& operator=(const Question&) = delete;

 private:
  friend std::string PassPrinted(const std::string& text);
  friend bool AnsweredRead(std::string& line, const std::function<bool(std::string&)>& read);
  // The question whose text is being printed, if any.
  static Question* collecting();

  bool open_ = false;
  bool read_ = false;
  std::string about_;
  std::string text_;  // printed so far; held back in a rerun until the read
  Question* outer_ = nullptr;
};

// A value that answers make and a later question reads (the path that an empty answer keeps):
// the first run keeps it under `name` as it stands after each such answer; a rerun gets back the
// last value kept, since it may not ask again the question whose answer set it. Outside a rerun,
// or when the first run kept nothing under `name`, nullopt.
void KeepForRerun(const std::string& name, const std::string& value);
std::optional<std::string> KeptForRerun(const std::string& name);

// Prints what follows the answer just read (a rule under it): shown once, so not in a rerun
// when that answer was the first run's.
void PrintAfterAnswer(const std::string& text);

// For util::Print: the text to write now; empty while a rerun holds back a question's text.
std::string PassPrinted(const std::string& text);

// For the reader of standard input: one line read through `read` (false: the end of input), or
// in a rerun the first run's answer to the same question.
bool AnsweredRead(std::string& line, const std::function<bool(std::string&)>& read);

}  // namespace zarn::util

/*
 * Feeds prepared text to standard input and checks what the reading helpers give back, from words,
 * numbers and passwords to whole runs of questions. The reads share one reader and use up its text
 * in order, so the sequence of calls inside a test matters. The journal test plays a script of
 * questions twice on one feed: the first run takes its answers from the text, Replay switches the
 * journal over, and the second run is checked for what it prints and reads. The last test leaves
 * input alone and checks path lookups on real files below home_.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <sstream>

#include "config_fixture.hpp"
#include "util/answer_journal.hpp"
#include "util/exists.hpp"
#include "util/format.hpp"
#include "util/stdin_reader.hpp"
#include "util/terminal.hpp"

namespace zarn::util {
namespace {

namespace fs = std::filesystem;
using config::testing::TempHomeTest;
using config::testing::writeFile;

class InputTest : public TempHomeTest {};

TEST_F(InputTest, AnswersAreWordsOrWholeLines) {
  // A word read uses up its whole line: "first" is returned and " second" is dropped, so the next
  // read meets the blank line and gives an empty word. The carriage return after x is not part of
  // the answer, and the line read keeps its leading tab.
  feed("  first second\n\nx\r\n\tlead tab\nlast without end");
  EXPECT_EQ(ReadWord(), "first");
  EXPECT_EQ(ReadWord(), "");
  EXPECT_EQ(ReadWord(), "x");
  EXPECT_EQ(ReadAnswerLine(), "\tlead tab");
  EXPECT_EQ(ReadAnswerLine(), "last without end");
  EXPECT_EQ(ReadWord(), "");  // end of input reads as an empty answer
  std::string line;
  // ReadLine reports the end of input through its result, which ReadWord cannot do, as its empty
  // word also stands for a blank line.
  EXPECT_FALSE(ReadLine(line));
}

TEST_F(InputTest, IntegerAnswersAreReadFromTheLineStart) {
  struct Case {
    const char* line;
    int64_t integer;  // ReadInteger
    int64_t decimal;  // ReadDecimal
  };
  // ReadInteger takes the base from the prefix, ReadDecimal stays with ten. So "010" is 8 or 10,
  // "09" stops before the 9 in octal and gives 0, and "0x1f" is 31 or the 0 before the x. Digits
  // end at the first character that does not fit, and a number past the 64-bit range gives 0, not
  // the nearest limit.
  const std::vector<Case> cases = {
      {"3", 3, 3},
      {"  12abc", 12, 12},
      {"-4", -4, -4},
      {"+7 8", 7, 7},
      {"010", 8, 10},
      {"09", 0, 9},
      {"0x1f", 31, 0},
      {"0X1F", 31, 0},
      {"0x", 0, 0},
      {"0xg", 0, 0},
      {"", 0, 0},
      {"abc 3", 0, 0},
      {"-", 0, 0},
      {"9223372036854775807", INT64_MAX, INT64_MAX},
      {"-9223372036854775808", INT64_MIN, INT64_MIN},
      {"9223372036854775808", 0, 0},
      {"99999999999999999999", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // The line is fed twice because each of the two reads uses up one.
    feed(std::string(c.line) + "\n" + c.line + "\n");
    EXPECT_EQ(ReadInteger(), c.integer);
    EXPECT_EQ(ReadDecimal(), c.decimal);
  }
  feed("");
  EXPECT_EQ(ReadInteger(), 0) << "the end of input reads as 0";
  EXPECT_EQ(ReadDecimal(), 0);
}

TEST_F(InputTest, FlushKeepsAnswersOfTheSharedReader) {
  feed("one\ntwo\n");
  EXPECT_EQ(ReadWord(), "one");
  // For the shared reader the flush must not drop lines already fed, or the answer "two" would be
  // lost; the separate stream below is emptied by the same call.
  FlushInput(Stdin());
  EXPECT_EQ(ReadWord(), "two");

  std::istringstream other("held\n");
  FlushInput(other);
  std::string rest;
  EXPECT_FALSE(std::getline(other, rest));
}

TEST_F(InputTest, PasswordFromAStream) {
  struct Case {
    const char* name;
    std::string input;
    bool ok;
    std::string want;
  };
  // The limit counts the password without its line end: 512 characters pass and 513 fail as a
  // whole instead of being cut short. An empty line is a valid empty password, while the end of
  // input is a failure.
  const std::vector<Case> cases = {
      {"blanks and colons kept", "  p w:d  \nnext\n", true, "  p w:d  "},
      {"empty line", "\n", true, ""},
      {"exactly the limit", std::string(512, 'a') + "\n", true, std::string(512, 'a')},
      {"over the limit", std::string(513, 'a') + "\n", false, ""},
      {"end of input", "", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    feed(c.input);
    auto got = ReadPassword();
    EXPECT_EQ(got.ok(), c.ok);
    if (got.ok()) {
      EXPECT_EQ(*got, c.want);
    }
  }
}

// One question: a line printed before it (not part of it), what it is about, the texts it prints
// before its line is read (none: a read outside any question), and what it prints after its
// answer. The answers read, "<end>" for the end of input.
struct Asked {
  std::string before;
  std::string about;
  std::vector<std::string> text;
  std::string after = {};
};
using Questions = std::vector<Asked>;
// Plays the questions in order and returns one answer for each. The Question object lives until
// the end of its loop pass, so the texts, the read and the line after the answer all happen while
// it exists; the line in before is printed ahead of it.
std::vector<std::string> askAll(const Questions& questions) {
  std::vector<std::string> answers;
  for (const auto& q : questions) {
    Print(q.before);
    std::optional<Question> question;
    // With no texts the optional stays empty, which makes the read one outside any question.
    if (!q.text.empty()) question.emplace(q.about);
    for (const auto& text : q.text) Print(text);
    std::string line;
    answers.push_back(ReadLine(line) ? line : "<end>");
    if (!q.after.empty()) PrintAfterAnswer(q.after);
  }
  return answers;
}

// A second run with the journal replaying the first: what it shows and the answers it reads.
TEST_F(InputTest, AJournalGivesTheRerunTheFirstRunsAnswers) {
  const Asked menu = {"", "", {"1. a\n", "2. b\n", "Choose [1-2] : "}};
  const Asked count = {"", "", {"How many? "}};
  const Asked pathA = {"", "a", {"Enter path\n"}};
  const Asked pathB = {"", "b", {"Enter path\n"}};
  // Takes the question by value, so the shared menu, count and path questions stay unchanged for
  // the other cases.
  auto after = [](std::string line, Asked q) {
    q.before = std::move(line);
    return q;
  };
  struct Case {
    const char* name;
    std::string input;
    Questions first, second;
    std::string shown;                 // by the second run
    std::vector<std::string> answers;  // of the second run
  };
  // An answer is given again when both the subject and the printed texts match; otherwise the
  // question is shown and the next unread line is taken. In the changed listing, "2" was given to
  // a menu offering b, so the menu offering c is printed and reads "1". Repeats are used up in
  // order: count asked three times gives x and y again, then reads "rest".
  const std::vector<Case> cases = {
      {"the same questions", "2\n7\nrest\n", {menu, count}, {menu, count}, "", {"2", "7"}},
      {"other lines before the questions",
       "2\n7\nrest\n",
       {after("Installing\n", menu), count},
       {after("Present already\n", menu), after("Running\n", count)},
       "Present already\nRunning\n",
       {"2", "7"}},
      {"the same question about other things, asked in another order",
       "pa\npb\nrest\n",
       {pathA, pathB},
       {after("b is there\n", pathB), pathA},
       "b is there\n",
       {"pb", "pa"}},
      {"the same question asked again of the same thing",
       "x\ny\nrest\n",
       {count, count},
       {count, count, count},
       "How many? ",
       {"x", "y", "rest"}},
      {"a question the first run did not reach", "2\n7\n", {menu}, {menu, count}, "How many? ", {"2", "7"}},
      {"a question about something the first run did not ask of",
       "pa\npc\n",
       {pathA},
       {after("", {"", "c", {"Enter path\n"}}), pathA},
       "Enter path\n",
       {"pc", "pa"}},
      {"the end of input", "", {menu}, {menu}, "", {"<end>"}},
      {"a listing that changed",
       "2\n1\n",
       {menu},
       {{"", "", {"1. a\n", "2. c\n", "Choose [1-2] : "}}},
       "1. a\n2. c\nChoose [1-2] : ",
       {"1"}},
      {"fewer lines in the question",
       "2\n1\n",
       {menu},
       {{"", "", {"1. a\n", "Choose [1-2] : "}}},
       "1. a\nChoose [1-2] : ",
       {"1"}},
      // Its prompt was out before the read: only the answer can be given again.
      {"reads outside any question, in order", "x\ny\n", {{"Q ", "", {}}}, {{"Q ", "", {}}}, "Q ", {"x"}},
      {"lines after the answers, shown once",
       "2\n7\n",
       {{"", "", menu.text, "===\n"}},
       {{"", "", menu.text, "===\n"}, {"", "", count.text, "---\n"}},
       "How many? ---\n",
       {"2", "7"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One feed serves both runs, so a second run that wrongly read live input would get a later
    // line, such as "rest", and fail the comparison.
    feed(c.input);
    AnswerJournal journal;
    ::testing::internal::CaptureStdout();
    askAll(c.first);
    ::testing::internal::GetCapturedStdout();
    journal.Replay();
    ::testing::internal::CaptureStdout();
    const auto answers = askAll(c.second);
    // Printed after the last question to prove that output held back for a repeated question comes
    // back once that question is over.
    Print("after\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.shown + "after\n");
    EXPECT_EQ(answers, c.answers);
  }

  // A password answered once, read again; with the journal gone the reader is plain again.
  feed("secret\nnext\n");
  {
    AnswerJournal journal;
    ::testing::internal::CaptureStdout();
    auto first = ReadPassword("Password: ");
    journal.Replay();
    auto again = ReadPassword("Password: ");
    ASSERT_TRUE(first.ok() && again.ok());
    EXPECT_EQ(*first, "secret");
    EXPECT_EQ(*again, "secret");
    // The capture spans both reads, so a single prompt shows that the second one printed nothing.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Password: ");
  }
  ::testing::internal::CaptureStdout();
  // "next" is still unread because the repeated password came from the journal and took no line
  // from the input.
  EXPECT_EQ(askAll({{"", "", {"Q "}}}), std::vector<std::string>{"next"});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Q ");

  // What the first run's answers left under a name, the last value kept, is the rerun's alone.
  {
    AnswerJournal journal;
    KeepForRerun("path", "a");
    KeepForRerun("path", "b");
    // A kept value cannot be seen during the run that leaves it; it appears after Replay.
    EXPECT_EQ(KeptForRerun("path"), std::nullopt);
    journal.Replay();
    KeepForRerun("path", "c");
    // The "c" kept during the rerun does not replace the "b" of the first run.
    EXPECT_EQ(KeptForRerun("path"), "b");
    EXPECT_EQ(KeptForRerun("other"), std::nullopt);
  }
  EXPECT_EQ(KeptForRerun("path"), std::nullopt);
}

TEST_F(InputTest, ExistsIsFalseOnlyForMissingPaths) {
  writeFile(home_ / "file", "x");
  fs::create_directory(home_ / "closed");
  // Must be written before the folder's mode drops to 0. The lookup then fails for lack of
  // permission, which counts as existing; a process with root rights reaches the file and gets the
  // same answer.
  writeFile(home_ / "closed" / "inside", "x");
  ::chmod((home_ / "closed").c_str(), 0);
  fs::create_symlink(home_ / "file", home_ / "link");
  // The link itself is there but its target is not, so the expected false shows that links are
  // followed.
  fs::create_symlink(home_ / "gone", home_ / "dangling");
  const std::vector<std::pair<fs::path, bool>> cases = {
      {home_ / "file", true},
      {home_, true},
      {home_ / "missing", false},
      {home_ / "missing" / "deeper", false},
      {home_ / "link", true},
      {home_ / "dangling", false},
      {home_ / "file" / "child", true},  // not a folder: a failure other than "missing"
      {home_ / "closed" / "inside", true},
  };
  for (const auto& [path, want] : cases) {
    SCOPED_TRACE(path.string());
    EXPECT_EQ(Exists(path.string()), want);
  }
  ::chmod((home_ / "closed").c_str(), 0755);
}

}  // namespace
}  // namespace zarn::util

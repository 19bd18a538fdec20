#pragma once
// The two error kinds that end a command with a status of their own. An operation returns one
// where the command is over; every caller on the way hands it up untouched and does nothing more
// (EndsCommand); the dispatcher prints the report and the entry point ends the process with its
// status (ExitStatusOf). What the kind had to say is printed when it is made, so the order of the
// lines stays that of the steps.
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "util/error.hpp"
#include "util/format.hpp"
#include "util/text.hpp"

namespace zarn::logging {

// The command was refused; its line was shown when the error was made (Refuse). Status 1,
// "success": false, and the command ends where it is.
class Refused : public util::ErrorInfo {
 public:
  explicit Refused(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

// A step of the command was refused and the command went on to its end (the device refused one
// of several requests, say): status 1, "success": false, and the command finishes as one that
// ran through (a profile borrowed for it is announced back).
class StepRefused : public Refused {
 public:
  using Refused::Refused;
};

// For a command that goes on after a refusal of kind K (a StepRefused kind: one request of several
// refused) as a command of one request would have ended: Keep gives err back, unless it is a K,
// which is kept (the first of them) and gives none; the command returns Kept() or Or(its own
// result) at its end.
template <class K>
class KeptFailure {
 public:
  util::Error Keep(util::Error err) {
    if (!err.Is<K>()) return err;
    if (!kept_) kept_ = std::move(err);
    return {};
  }
  // The first refusal kept, or none.
  const util::Error& Kept() const { return kept_; }
  // err when there is one, otherwise the refusal kept (maybe none).
  util::Error Or(util::Error err) const { return err ? err : kept_; }

 private:
  util::Error kept_;
};

// Base of an error that only the dispatcher answers (a device's 401: a fresh token and the
// command once more). Like the two kinds above it ends the command (EndsCommand), but nothing was
// printed for it: every step hands it up untouched, never keeps it as a refusal of its own, never
// makes it unexpected (FailUnexpected) and never takes back what it did because of it, so that the
// rerun finds on the device what the first run did.
class ForDispatcher : public util::ErrorInfo {};

// Something went wrong that the command cannot answer for; printed as
// "Error processing command : " and the cause. Status 255, "success": false.
class Unexpected : public util::ErrorInfo {
 public:
  explicit Unexpected(util::Error cause) : cause_(std::move(cause)) {}
  std::string Text() const override { return cause_.Text(); }

 private:
  util::Error cause_;
};

// How a refusal's line is shown.
enum class ShownAs {
  Line,         // on standard output; in non-interactive mode, the report's error
  ErrorStream,  // on standard error; in non-interactive mode, the report's error too
  // On standard output, after the caller attached the refusal's own element to the report (a
  // packaging step's code, message and details); in non-interactive mode, a debug message.
  ElementMade,
  // Not here: what tells it was logged already (the debug lines of a device's reply, a 500's
  // text), or will be shown where the command ends with it (an UnshownRefusal, by ShowRefusal).
  Elsewhere,
};

// Shows a refusal line of the tool's own once: interactive mode prints line as it is;
// non-interactive mode prints nothing and puts the line, without its line ends, into the report's
// "errors" (code 0, no context, no details), so that standard output holds the results and the
// report alone (ShownAs tells the other ways). Below logging level 2 (a quiet step) it shows
// nothing. For a line that goes before an error of another text, which the dispatcher tells; a
// refusal whose error is its line is Refuse.
void ShowRefusalLine(std::string_view line, ShownAs as = ShownAs::Line);

// The one way to refuse: shows line (ShowRefusalLine) and returns a K, Refused, StepRefused or a
// kind derived from them, whose text is the line without its line ends. The kind never depends
// on the logging level: a quiet step hides the line, not the refusal.
//
//   if (!found) return logging::Refuse("Invalid filename " + name + "\n");
//   return logging::Refuse<logging::StepRefused>(util::Sprintln("Unable to delete", id));
//
// A line of values (LineOf) is printed as Println prints them and goes into the report as Print
// joins them, as every message of the logger does ("a:  b" on the screen, "a: b" in the report).
namespace detail {
void ShowValues(const util::Values& line, ShownAs as);
}  // namespace detail
template <class K = Refused>
util::Error Refuse(std::string_view line, ShownAs as = ShownAs::Line) {
  static_assert(std::is_base_of_v<Refused, K>, "a refusal is a Refused");
  ShowRefusalLine(line, as);
  return util::Error::Make<K>(util::WithoutTrailingLineEnds(line));
}
template <class K = Refused>
util::Error Refuse(const util::Values& line, ShownAs as = ShownAs::Line) {
  static_assert(std::is_base_of_v<Refused, K>, "a refusal is a Refused");
  detail::ShowValues(line, as);
  return util::Error::Make<K>(util::WithoutTrailingLineEnds(util::SprintlnValues(line)));
}
template <class... A>
util::Values LineOf(A&&... parts) {
  return util::Values{util::Value(std::forward<A>(parts))...};
}

// A refusal that nobody has shown yet (a path that names no resource): whoever ends the command
// with it shows it once through ShowRefusal, the dispatcher at the latest.
class UnshownRefusal : public Refused {
 public:
  using Refused::Refused;
};

// An UnshownRefusal is shown (Refuse with its text and a line end) and comes back as the Refused
// it now is; any other error comes back as it is.
util::Error ShowRefusal(const util::Error& err);

// No error: none. A cause that ends the command (EndsCommand: a step that ended it, such as a
// request to a refused path, or a ForDispatcher error) comes back as it is, printed nothing
// more. Otherwise prints "Error processing command : " and the cause (above logging level 2) and
// returns an Unexpected error.
util::Error FailUnexpected(const util::Error& cause);

// For a command that ends with err (none: nothing): its report says "success": false and names
// at least one error: a report that holds none gets one with err's text (code 0, no context, no
// details). Prints nothing. The one place that fails a report: the dispatcher calls it once, with
// the error that the command ends with, before it prints the report.
void NameFailureInReport(const util::Error& err);
// The naming half of NameFailureInReport, for a command that goes on after its first refusal: a
// report that names no error yet gets err's text; "success" is left to the dispatcher.
void NameFirstErrorInReport(const util::Error& err);

// A Refused, an Unexpected or a ForDispatcher error: the command is over and the caller returns
// it at once.
bool EndsCommand(const util::Error& err);
// A Refused or an Unexpected error: its lines were printed when it was made. For the ends of a
// command (the dispatcher, ReportEnd), which tell the other errors themselves.
bool ShownWhenMade(const util::Error& err);

// The exit status that the error gives the command: 0 for none, 255 for Unexpected, 1 for any
// other error.
int ExitStatusOf(const util::Error& err);

// The end of a command that the dispatcher does not run (a direct action or a Before hook of the
// tree): no error gives 0. A Refused or Unexpected error, printed when it was made, gives its own
// status; any other (a 401 too: no dispatcher is here to answer it) logs "Error processing
// command : " and the error (level > 2) and gives 255. The report names the error and is printed
// in non-interactive mode.
int ReportEnd(const util::Error& err);

// For start-up alone, before any command runs (the configuration file could not be read): what
// ReportEnd does, then the process ends with that status (throws ExitRequest). Nothing after
// start-up calls it: a command returns its error.
void check(const util::Error& err);

// Runs the whole invocation and returns the process exit status: body's result, or the status of
// an ExitRequest. Any other exception ends like an unexpected error: "Error processing command : " and its
// text, the report in non-interactive mode, 255. On every path the clean-up registry runs last.
int RunToExit(const std::function<int()>& body);

}  // namespace zarn::logging

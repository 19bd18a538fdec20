#pragma once
// The two error kinds that end a command with a status of their own. An operation returns one
// where the command is over; every caller on the way hands it up untouched and does nothing more
// (EndsCommand); the dispatcher prints the report and the entry point ends the process with its
// status (ExitStatusOf). What the kind had to say is printed when it is made, so the order of the
// lines stays that of the steps.
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "util/error.hpp"
#include "util/format.hpp"

namespace zarn::logging {

// The command was refused; its lines are printed. Status 1, "success": false.
class Refused : public util::ErrorInfo {
 public:
  explicit Refused(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

// The command went on to its end after a refusal whose lines it printed (the device refused one
// of several requests, say): status 1, "success": false, and the command finishes as one that
// ran through (a profile borrowed for it is announced back).
class Failed : public Refused {
 public:
  using Refused::Refused;
};

// For a command that goes on after a refusal of kind K (a Failed kind: one request of several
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

// At logging level 2 and above: prints the line (into the report in non-interactive mode) and
// returns a Refused error. Below level 2 nothing is printed
// and `otherwise`, the caller's own error, comes back: the caller fails as it would without the
// refusal.
//
//   if (err) return logging::Refuse(err, "Error: Failed to write ", path);
util::Error RefuseV(util::Error otherwise, const util::Values& line);
template <class... A>
util::Error Refuse(util::Error otherwise, A&&... line) {
  return RefuseV(std::move(otherwise), util::Values{util::Value(std::forward<A>(line))...});
}

// A refusal whose lines the caller printed itself (straight to standard output); text is the
// error's text. NewRefused ends the command there; NewFailed is for
// a command that went on to its end.
util::Error NewRefused(std::string text);
util::Error NewFailed(std::string text);

// A refusal line of the tool's own, shown once: interactive mode prints line on standard output
// as it is (at every logging level); non-interactive mode prints nothing and puts the line,
// without its line ends, into the report's "errors" (code 0, no context, no details), so that
// standard output holds the report alone. Returns a K (Refused or a
// kind derived from it) whose text is the line without its line ends.
//
//   if (!found) return logging::PrintRefused("Invalid filename " + name + "\n");
void ShowRefusalLine(std::string_view line);
std::string RefusalText(std::string_view line);
template <class K>
util::Error PrintRefusalAs(std::string_view line) {
  ShowRefusalLine(line);
  return util::Error::Make<K>(RefusalText(line));
}
// Ends the command there (status 1).
util::Error PrintRefused(std::string_view line);
// For a command that goes on to its end after it (status 1; see Failed).
util::Error PrintFailed(std::string_view line);

// A refusal that nobody has shown yet (a path that names no resource): whoever ends the command
// with it shows it once through ShowRefusal, the dispatcher at the latest.
class UnshownRefusal : public Refused {
 public:
  using Refused::Refused;
};

// An UnshownRefusal is shown (ShowRefusalLine with its text and a line end) and comes back as
// the Refused it now is; any other error comes back as it is.
util::Error ShowRefusal(const util::Error& err);

// No error: none. A cause that ends the command (EndsCommand: a step that ended it, such as a
// request to a refused path, or a ForDispatcher error) comes back as it is, printed nothing
// more. Otherwise prints "Error
// processing command : " and the cause as check does (above logging level 2) and returns an
// Unexpected error.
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

// No error: nothing. Otherwise logs "Error processing command : " and the error (level > 2),
// prints the report in non-interactive mode, and ends the command with status 255 (throws
// ExitRequest). Never returns then. A logging::Refused or logging::Unexpected error, printed
// when it was made, ends the command with its own status (1 or 255) and prints nothing more.
void check(const util::Error& err);
// What check does, returning the status instead of ending the command: for a caller that ends
// the command itself (a direct action of the tree). 0 for no error.
int ReportEnd(const util::Error& err);

// Runs the whole invocation and returns the process exit status: body's result, or the status of
// an ExitRequest. Any other exception ends like check: "Error processing command : " and its
// text, the report in non-interactive mode, 255. On every path the clean-up registry runs last.
int RunToExit(const std::function<int()>& body);

}  // namespace zarn::logging

#pragma once
// The process-wide logger, its report (Entry) and structured errors (Element).
// Interactive mode prints each message at once; non-interactive mode collects them into the
// report, which dump() prints as JSON. Level thresholds: debug > 5, warn >= 4, error > 2,
// a refusal's line >= 2, attaching an element > 0. The global logger starts at level 6.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.hpp"
#include "util/format.hpp"

namespace zarn::logging {

using Level = int32_t;

// One structured error of the report. Context and messages are written in sorted key order.
struct Element {
  int64_t Code = 0;
  nlohmann::json Context = nlohmann::json::object();
  std::vector<nlohmann::json> Messages;
};

// The report. Elements are held by reference: messages added after attaching still show.
struct Entry {
  // Set once, from the error that the command ends with (NameFailureInReport).
  bool Success = true;
  std::vector<std::shared_ptr<Element>> Details;
  std::vector<std::string> DebugMessages;
  std::vector<std::string> Warnings;
};

// Turns the report into the text that dump prints.
class Formatter {
 public:
  virtual ~Formatter() = default;
  virtual util::Result<std::string> Format(const Entry& entry) const = 0;
};

// The report as tab-indented JSON (FormatReport).
class JsonFormatter : public Formatter {
 public:
  util::Result<std::string> Format(const Entry& entry) const override;
};

class Logger {
 public:
  Level LoggingLevel = 6;
  std::shared_ptr<const Formatter> formatter = std::make_shared<JsonFormatter>();

  std::shared_ptr<Entry> NewEntry();
  void SetLevel(Level level) { LoggingLevel = level; }
  Level GetLevel() const { return LoggingLevel; }

  void write(std::string_view format, const util::Values& values);
  void writeln(const util::Values& values);

  template <class... A>
  void Debug(std::string_view f, A&&... a) {
    debugV(f, {util::Value(std::forward<A>(a))...});
  }
  template <class... A>
  void Debugln(A&&... a) {
    debuglnV({util::Value(std::forward<A>(a))...});
  }
  template <class... A>
  void Warn(std::string_view f, A&&... a) {
    warnV(f, {util::Value(std::forward<A>(a))...});
  }
  template <class... A>
  void Warnln(A&&... a) {
    warnlnV({util::Value(std::forward<A>(a))...});
  }
  // An error line decides nothing: a command's outcome is the error that its handler returns,
  // which the line goes with.
  template <class... A>
  void Error(std::string_view f, A&&... a) {
    errorV(f, {util::Value(std::forward<A>(a))...});
  }
  template <class... A>
  void Errorln(A&&... a) {
    errorlnV({util::Value(std::forward<A>(a))...});
  }
  // Non-interactive mode: prints the report through the formatter and a line end; when formatting
  // fails, "Error: Unable to format logs, <error>", a banner line and the collected messages.
  void dump();
  // Makes a new element with a copy of the context; not yet attached to the report.
  std::shared_ptr<Element> withFields(const nlohmann::json& context);

  void debugV(std::string_view f, const util::Values& v);
  void debuglnV(const util::Values& v);
  void warnV(std::string_view f, const util::Values& v);
  void warnlnV(const util::Values& v);
  void errorV(std::string_view f, const util::Values& v);
  void errorlnV(const util::Values& v);

  // Where the report stands, for TurnErrorsIntoWarnings.
  struct Position {
    size_t details = 0;
    size_t warnings = 0;
    size_t errorLines = 0;
  };
  Position Here();
  // For a step whose failure a fallback answered: the error lines logged since `from` become
  // warnings of the report (level >= 4, among its warnings in the order they came) and the
  // elements attached since are dropped. What was printed stays as it was.
  void TurnErrorsIntoWarnings(const Position& from);

 private:
  // An error line, with the number of the report's warnings when it came.
  struct ErrorLine {
    std::string text;
    size_t warningsBefore = 0;
  };
  void noteErrorLine(std::string text);

  std::shared_ptr<Entry> entry_;
  std::vector<ErrorLine> errorLines_;
  friend void printError(const std::shared_ptr<Element>&, const std::string&, const std::string&, const std::string&);
};

// The global logger, and its replacement by a fresh one (level 6, no report yet).
Logger& Log();
void ResetLog();

bool NonInteractiveMode();
void SetNonInteractiveMode(bool on);

// The report as the formatter writes it (tab-indented JSON, no trailing line end).
util::Result<std::string> FormatReport(const Entry& entry);

// Sets the element's code by name, appends {"error","details"}, attaches it (level > 0) and
// logs the message as an error line when it is not empty (level > 2).
void printError(const std::shared_ptr<Element>& element, const std::string& codeName, const std::string& message,
                const std::string& details);

// The two 23-row tables, in code order.
const std::vector<std::pair<int64_t, std::string>>& ErrorCodeToDesc();
int64_t ErrorDescToCode(const std::string& name);  // 0 for an unknown name

// The one early exit, for start-up alone (a configuration that cannot be read, before any command
// runs): it throws ExitRequest, whose unwinding runs every destructor on the way, and RunToExit
// (outcome.hpp) turns it into the exit status. A command never throws it: it returns its error.
// ExitRequest is no std::exception on purpose, so that code catching those lets it pass.
class ExitRequest {
 public:
  explicit ExitRequest(int status) : status_(status) {}
  int Status() const { return status_; }

 private:
  int status_;
};
// Ends start-up with `status` (check): throws ExitRequest. Prints nothing itself.
[[noreturn]] void Exit(int status);

}  // namespace zarn::logging

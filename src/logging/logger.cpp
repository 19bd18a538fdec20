/*
 * Keeps what a run logs and either prints each line at once or, in non-interactive mode, gathers
 * the lines for one JSON report. Warnings and errors are also recorded apart from the printed
 * lines, with enough about their order to turn errors into warnings later. Structured errors are
 * built as elements and enter the report through printError. All of this sits in one process-wide
 * logger, and dump() prints the report from it.
 */
#include "logging/logger.hpp"

#include <cstdio>
#include <algorithm>
#include <cstddef>
#include <cstdlib>

#include "util/json_writer.hpp"
#include "util/standard_output.hpp"

namespace zarn::logging {

namespace {

// Kept outside the Logger, so ResetLog() does not change the mode.
bool g_nonInteractive = false;

Logger& globalLogger() {
  static Logger* logger = new Logger();  // never destroyed: exit paths may log late
  return *logger;
}

// Cuts only line feeds, and only at the ends: for "\nab\n" b stops at 1 and e at 3, which gives
// "ab". A text of nothing but line feeds gives "".
std::string trimLineEnds(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && s[b] == '\n') ++b;
  while (e > b && s[e - 1] == '\n') --e;
  return std::string(s.substr(b, e - b));
}

// The level of the global logger, whichever Logger asks; debugV and debuglnV test their own
// object's level instead.
Level globalLevel() { return globalLogger().LoggingLevel; }

// The tables are built on first use: most runs print no error code.
const std::vector<std::pair<int64_t, std::string>>& codeToDesc() {
  // The codes must agree with those in nameToCode(); a code used only there has no description.
  static const std::vector<std::pair<int64_t, std::string>> table = {
      {1021, "Package descriptor file read failure"},
      {1022, "Schema Load failure"},
      {1023, "YAML to JSON conversion failure"},
      {1024, "package descriptor file validation failure"},
      {1025, "package descriptor file schema validation error"},
      {1026, "package descriptor file unmarshal error"},
      {1027, "File not found error"},
      {1028, "File creation error"},
      {1029, "File Copy Error"},
      {1030, "OS File System Operation error"},
      {1031, "Packaging signing failure"},
      {1032, "File read error"},
      {1033, "Docker client Error"},
      {1034, "Descriptor parse failure"},
      {1035, "package attribute error"},
      {1036, "Docker image format error"},
      {1037, "File open error"},
      {1038, "File write error"},
      {1039, "Data Marshal Error"},
      {1040, "Internal Error"},
      {1041, "File rename error"},
      {1042, "Docker image label decode error"},
      {9001, "Squashed Docker rootfs Error"},
  };
  return table;
}

const std::vector<std::pair<std::string, int64_t>>& nameToCode() {
  // Names are compared letter by letter, so renaming a row makes printError() record code 0 for
  // callers that still use the old name.
  static const std::vector<std::pair<std::string, int64_t>> table = {
      {"PackageDescriptorReadFailure", 1021},
      {"SchemaLoadFailure", 1022},
      {"YAMLToJSONFailure", 1023},
      {"SchemValidationFailure", 1024},
      {"SchemaValidationError", 1025},
      {"FileUnmarshalError", 1026},
      {"FileNotFoundError", 1027},
      {"FileCreateError", 1028},
      {"FileCopyError", 1029},
      {"OSFileSysOperError", 1030},
      {"PkgSigningFailure", 1031},
      {"FileReadError", 1032},
      {"DockerClientError", 1033},
      {"ParseDescriptorFailure", 1034},
      {"PackageAttributeError", 1035},
      {"DockerImageFormatError", 1036},
      {"FileOpenError", 1037},
      {"FileWriteError", 1038},
      {"DataMarshalError", 1039},
      {"InternalError", 1040},
      {"FileRenameError", 1041},
      {"DockerImageLabelDecodeError", 1042},
      {"SquashedDockerRootfsError", 9001},
  };
  return table;
}

}  // namespace

std::shared_ptr<Entry> Logger::NewEntry() {
  // Despite the name, an entry is made only on the first call; later calls return the same one, so
  // all records gather in it.
  if (!entry_) entry_ = std::make_shared<Entry>();
  return entry_;
}

void Logger::write(std::string_view format, const util::Values& values) {
  auto entry = NewEntry();
  if (!g_nonInteractive) {
    util::Print(util::SprintfValues(format, values));
    return;
  }
  // Only the format is trimmed, before the values go in, so line ends inside a value stay.
  entry->DebugMessages.push_back(util::SprintfValues(trimLineEnds(format), values));
}

void Logger::writeln(const util::Values& values) {
  auto entry = NewEntry();
  if (!g_nonInteractive) {
    util::Print(util::SprintlnValues(values));
    return;
  }
  entry->DebugMessages.push_back(util::SprintValues(values));
}

void Logger::debugV(std::string_view f, const util::Values& v) {
  // Debug lines need level 6 or more.
  if (LoggingLevel > 5) write(f, v);
}

void Logger::debuglnV(const util::Values& v) {
  if (LoggingLevel > 5) writeln(v);
}

void Logger::warnV(std::string_view f, const util::Values& v) {
  if (globalLevel() < 4) return;
  write(f, v);
  // Recorded in both modes. In non-interactive mode the same text is therefore in the debug
  // messages and in the warnings.
  NewEntry()->Warnings.push_back(util::SprintfValues(trimLineEnds(f), v));
}

void Logger::warnlnV(const util::Values& v) {
  if (globalLevel() < 4) return;
  writeln(v);
  NewEntry()->Warnings.push_back(util::SprintValues(v));
}

// Stores how many warnings came before the line, so that TurnErrorsIntoWarnings() can put it back
// in its place among them.
void Logger::noteErrorLine(std::string text) { errorLines_.push_back({std::move(text), NewEntry()->Warnings.size()}); }

void Logger::errorV(std::string_view f, const util::Values& v) {
  // Error lines need level 3 or more, warnings 4.
  if (globalLevel() <= 2) return;
  write(f, v);
  noteErrorLine(util::SprintfValues(trimLineEnds(f), v));
}

void Logger::errorlnV(const util::Values& v) {
  if (globalLevel() <= 2) return;
  writeln(v);
  noteErrorLine(util::SprintValues(v));
}

// Take the position before work whose errors may turn out not to matter, then pass it to
// TurnErrorsIntoWarnings(). It holds only list lengths, so it means nothing after ResetLog().
Logger::Position Logger::Here() {
  auto entry = NewEntry();
  return {entry->Details.size(), entry->Warnings.size(), errorLines_.size()};
}

void Logger::TurnErrorsIntoWarnings(const Position& from) {
  auto entry = NewEntry();
  // Drops the structured errors added since from. Without the test, resize() would lengthen a
  // shorter list with null elements.
  if (from.details < entry->Details.size()) entry->Details.resize(from.details);
  if (from.errorLines >= errorLines_.size()) return;
  // Copied out before the list is cut. Since the lines then leave errorLines_, a second call with
  // the same position does not turn them into warnings twice.
  std::vector<ErrorLine> lines(errorLines_.begin() + static_cast<std::ptrdiff_t>(from.errorLines), errorLines_.end());
  errorLines_.resize(from.errorLines);
  // A warning is one only at the level that lets warnings through.
  if (globalLevel() < 4) return;
  std::vector<std::string>& warnings = entry->Warnings;
  std::vector<std::string> merged(
      warnings.begin(), warnings.begin() + static_cast<std::ptrdiff_t>(std::min(from.warnings, warnings.size())));
  size_t next = merged.size();
  // Merges by time. With warnings W0, W1, W2, from.warnings = 1 and lines E1 (2 warnings before
  // it) and E2 (3 before it), merged starts as W0; W1 goes in before E1 and W2 before E2, giving
  // W0, W1, E1, W2, E2.
  for (const ErrorLine& line : lines) {
    while (next < line.warningsBefore && next < warnings.size()) merged.push_back(warnings[next++]);
    merged.push_back(line.text);
  }
  while (next < warnings.size()) merged.push_back(warnings[next++]);
  warnings = std::move(merged);
}

void Logger::dump() {
  // In interactive mode the lines were printed as they came, so there is nothing left to show.
  if (!g_nonInteractive) return;
  auto entry = NewEntry();
  auto text = formatter ? formatter->Format(*entry) : FormatReport(*entry);
  // After a prompt, the report still starts on a line of its own.
  if (util::StandardOutputLineOpen()) util::Print("\n");
  if (text) {
    util::Print(*text + "\n");
    return;
  }
  // When formatting fails the gathered debug messages are printed as they are, so that they are
  // not lost with the report.
  util::Print(util::Sprintln("Error: Unable to format logs,", text.error()));
  util::Print("-----------------Standard Logs---------------\n");
  util::Print(util::Sprintln(util::Value::List(entry->DebugMessages)));
}

// The element is not in the report yet; printError() adds it. Until then the caller can go on
// filling its Context.
std::shared_ptr<Element> Logger::withFields(const nlohmann::json& context) {
  NewEntry();
  auto element = std::make_shared<Element>();
  element->Context = context;
  return element;
}

Logger& Log() { return globalLogger(); }

// Assigns a fresh Logger into the same object, so references from Log() stay valid while entry,
// error lines and level start anew.
void ResetLog() { globalLogger() = Logger(); }

bool NonInteractiveMode() { return g_nonInteractive; }
void SetNonInteractiveMode(bool on) { g_nonInteractive = on; }

util::Result<std::string> FormatReport(const Entry& entry) {
  // The ordered type keeps the order of insertion, so the keys come out as "success", "errors",
  // "debug_messages", "warnings".
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["success"] = entry.Success;
  nlohmann::ordered_json errors = nlohmann::ordered_json::array();
  for (const auto& el : entry.Details) {
    if (!el) continue;
    nlohmann::ordered_json e = nlohmann::ordered_json::object();
    e["error_code"] = el->Code;
    // A context that was never filled is written as {} rather than null.
    e["context"] = util::ToOrderedJson(el->Context.is_null() ? nlohmann::json::object() : el->Context);
    nlohmann::ordered_json msgs = nlohmann::ordered_json::array();
    for (const auto& m : el->Messages) msgs.push_back(util::ToOrderedJson(m));
    e["error_messages"] = std::move(msgs);
    errors.push_back(std::move(e));
  }
  doc["errors"] = std::move(errors);
  doc["debug_messages"] = entry.DebugMessages;
  doc["warnings"] = entry.Warnings;
  if (entry.DebugMessages.empty()) doc["debug_messages"] = nlohmann::ordered_json::array();
  if (entry.Warnings.empty()) doc["warnings"] = nlohmann::ordered_json::array();
  return util::MarshalJsonIndent(doc, "", "\t");
}

util::Result<std::string> JsonFormatter::Format(const Entry& entry) const { return FormatReport(entry); }

void printError(const std::shared_ptr<Element>& element, const std::string& codeName, const std::string& message,
                const std::string& details) {
  if (!element) return;
  // A second call on the same element overwrites the code but adds to the messages.
  element->Code = ErrorDescToCode(codeName);
  element->Messages.push_back(nlohmann::json{{"error", message}, {"details", details}});
  Logger& log = Log();
  // The report shares the element with the caller, so later changes to it show in the output, and
  // a second call lists it twice. Level 1 is enough here, while the line below needs 3.
  if (log.LoggingLevel > 0) log.NewEntry()->Details.push_back(element);
  if (!message.empty() && log.LoggingLevel > 2) {
    log.writeln({util::Value(message)});
    // Only message becomes a line; details appear in the report alone.
    log.noteErrorLine(message);
  }
}

const std::vector<std::pair<int64_t, std::string>>& ErrorCodeToDesc() { return codeToDesc(); }

int64_t ErrorDescToCode(const std::string& name) {
  for (const auto& [n, code] : nameToCode())
    if (n == name) return code;
  // An unknown name gives 0, a code that no row uses.
  return 0;
}

// Throws instead of ending the process, so that destructors and scope guards run on the way up.
// Code in between must let ExitRequest pass.
void Exit(int status) { throw ExitRequest(status); }

}  // namespace zarn::logging

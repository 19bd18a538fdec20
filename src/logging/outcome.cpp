#include "logging/outcome.hpp"

#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>

#include <nlohmann/json.hpp>

#include "logging/cleanup.hpp"
#include "logging/logger.hpp"
#include "logging/signals.hpp"

namespace zarn::logging {

namespace {

// An exception that nothing else caught ends the command the way check does.
int endUnexpected(const std::string& what) {
  try {
    check(util::Error::New(what));
  } catch (const ExitRequest& exit) {
    return exit.Status();
  }
  return 255;
}

util::Error unexpected(const util::Error& cause) {
  Logger& log = Log();
  if (log.GetLevel() > 2) log.writeln({util::Value("Error processing command : "), util::Value(cause)});
  return util::Error::Make<Unexpected>(cause);
}

}  // namespace

util::Error RefuseV(util::Error otherwise, const util::Values& line) {
  Logger& log = Log();
  if (log.GetLevel() < 2) return otherwise;
  log.writeln(line);
  std::string text = util::SprintlnValues(line);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return util::Error::Make<Refused>(std::move(text));
}

util::Error NewRefused(std::string text) { return util::Error::Make<Refused>(std::move(text)); }

util::Error NewFailed(std::string text) { return util::Error::Make<Failed>(std::move(text)); }

void ShowRefusalLine(std::string_view line) {
  Logger& log = Log();
  auto entry = log.NewEntry();
  if (!NonInteractiveMode()) {
    util::Print(std::string(line));
    return;
  }
  auto element = std::make_shared<Element>();
  element->Messages.push_back(nlohmann::json{{"error", RefusalText(line)}, {"details", ""}});
  entry->Details.push_back(std::move(element));
}

std::string RefusalText(std::string_view line) {
  while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  return std::string(line);
}

util::Error PrintRefused(std::string_view line) { return PrintRefusalAs<Refused>(line); }

util::Error PrintFailed(std::string_view line) { return PrintRefusalAs<Failed>(line); }

util::Error ShowRefusal(const util::Error& err) {
  if (!err.Is<UnshownRefusal>()) return err;
  return PrintRefused(err.Text() + "\n");
}

util::Error FailUnexpected(const util::Error& cause) {
  if (!cause) return {};
  // Already the command's end, printed when it was made: handed up as it is.
  if (EndsCommand(cause)) return cause;
  return unexpected(cause);
}

void NameFailureInReport(const util::Error& err) {
  if (!err) return;
  Log().NewEntry()->Success = false;
  NameFirstErrorInReport(err);
}

void NameFirstErrorInReport(const util::Error& err) {
  if (!err) return;
  Logger& log = Log();
  auto entry = log.NewEntry();
  // The level below which printError attaches nothing either.
  if (!entry->Details.empty() || log.GetLevel() <= 0) return;
  auto element = std::make_shared<Element>();
  element->Messages.push_back(nlohmann::json{{"error", err.Text()}, {"details", ""}});
  entry->Details.push_back(std::move(element));
}

bool EndsCommand(const util::Error& err) { return ShownWhenMade(err) || err.Is<ForDispatcher>(); }

bool ShownWhenMade(const util::Error& err) { return err.Is<Refused>() || err.Is<Unexpected>(); }

int ExitStatusOf(const util::Error& err) {
  if (!err) return 0;
  return err.Is<Unexpected>() ? 255 : 1;
}

void check(const util::Error& err) {
  if (err) Exit(ReportEnd(err));
}

int ReportEnd(const util::Error& err) {
  if (!err) return 0;
  // A refusal or an unexpected error handed up by a step was printed when it was made: the
  // command ends with its own status. Anything else, a 401 too (no dispatcher is here to answer
  // it), is unexpected.
  util::Error end = ShownWhenMade(err) ? err : unexpected(err);
  NameFailureInReport(end);
  Log().dump();
  return ExitStatusOf(end);
}

int RunToExit(const std::function<int()>& body) {
  int status = 0;
  try {
    status = body();
  } catch (const ExitRequest& exit) {
    status = exit.Status();
  } catch (const std::exception& e) {
    status = endUnexpected(e.what());
  } catch (...) {
    status = endUnexpected("unknown error");
  }
  RunCleanups();
  std::cout.flush();
  std::fflush(nullptr);
  AwaitEndingSignal();
  return status;
}

}  // namespace zarn::logging

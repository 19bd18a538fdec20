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

util::Error unexpected(const util::Error& cause) {
  Logger& log = Log();
  if (log.GetLevel() > 2) log.writeln({util::Value("Error processing command : "), util::Value(cause)});
  return util::Error::Make<Unexpected>(cause);
}

// Shown unless the step is quiet; printed in interactive mode, the report's otherwise.
void show(std::string_view printed, const std::string& reported, ShownAs as) {
  if (as == ShownAs::Elsewhere) return;
  Logger& log = Log();
  auto entry = log.NewEntry();
  if (log.GetLevel() < 2) return;
  // Standard error is no part of the report: it holds the line in either mode.
  if (as == ShownAs::ErrorStream) {
    std::fwrite(printed.data(), 1, printed.size(), stderr);
    std::fflush(stderr);
  }
  if (!NonInteractiveMode()) {
    if (as != ShownAs::ErrorStream) util::Print(std::string(printed));
    return;
  }
  if (as == ShownAs::ElementMade) {
    entry->DebugMessages.push_back(reported);
    return;
  }
  auto element = std::make_shared<Element>();
  element->Messages.push_back(nlohmann::json{{"error", reported}, {"details", ""}});
  entry->Details.push_back(std::move(element));
}

}  // namespace

void ShowRefusalLine(std::string_view line, ShownAs as) { show(line, util::WithoutTrailingLineEnds(line), as); }

namespace detail {

void ShowValues(const util::Values& line, ShownAs as) {
  show(util::SprintlnValues(line), util::SprintValues(line), as);
}

}  // namespace detail

util::Error ShowRefusal(const util::Error& err) {
  if (!err.Is<UnshownRefusal>()) return err;
  return Refuse(err.Text() + "\n");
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
    status = ReportEnd(util::Error::New(e.what()));
  } catch (...) {
    status = ReportEnd(util::Error::New("unknown error"));
  }
  RunCleanups();
  std::cout.flush();
  std::fflush(nullptr);
  AwaitEndingSignal();
  return status;
}

}  // namespace zarn::logging

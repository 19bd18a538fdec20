#include "dispatch/command_map.hpp"

#include <optional>

#include "config/config_manager.hpp"
#include "dispatch/errors.hpp"
#include "dispatch/profile_override.hpp"
#include "logging/logger.hpp"
#include "logging/outcome.hpp"
#include "net/http_client.hpp"
#include "util/answer_journal.hpp"

namespace zarn::dispatch {

namespace {

HandlerTableList g_pendingTables = nullptr;
GatewaySetUp g_gatewaySetUp = nullptr;
DeviceAccess g_deviceAccess;

}  // namespace

std::map<std::string, HandlerRow>& CommandMap() {
  static std::map<std::string, HandlerRow> map;
  if (HandlerTableList tables = g_pendingTables) {
    g_pendingTables = nullptr;
    for (const HandlerTable* table : tables()) {
      for (const auto& row : *table) map.emplace(row.key, row);
    }
  }
  return map;
}

void FillCommandMapOnFirstUse(HandlerTableList tables) { g_pendingTables = tables; }

void RegisterTable(const HandlerTable& table) {
  for (const auto& row : table) CommandMap().emplace(row.key, row);
}

void RegisterHandler(const std::string& key, Handler handler, Needs needs) {
  CommandMap()[key] = HandlerRow{key, std::move(handler), needs};
}

void SetDeviceAccess(DeviceAccess access) { g_deviceAccess = access; }

void SetGatewaySetUp(GatewaySetUp setUp) { g_gatewaySetUp = setUp; }

util::Error Dispatcher(CommandContext& ctx, config::ConfigManager& cfg) {
  logging::SetNonInteractiveMode(ctx.GlobalBool("non-interactive-mode"));
  net::SetDebugDump(cfg.GetDebug());

  // The one place where the report learns the command's outcome: the error it ends with.
  auto report = [](const util::Error& result) {
    logging::NameFailureInReport(result);
    logging::Log().dump();
  };

  const std::string key = ctx.Name();
  auto it = CommandMap().find(key);
  if (it == CommandMap().end()) {
    logging::Log().Errorln("Cannot process command : ", key);
    util::Error unknown = util::Error::New("Cannot process command : " + key);
    report(unknown);
    return unknown;
  }
  const Handler handler = it->second.handler;
  const Needs needs = it->second.needs;

  const std::string override = ctx.GlobalString("profile");
  // Before the profile is switched and announced: the set-up works on the profile it is given,
  // and what it prints and asks comes first. It runs once, also when the handler runs twice.
  if (needs == Needs::Gateway && g_gatewaySetUp != nullptr) {
    if (util::Error err = g_gatewaySetUp(cfg, override)) {
      if (!logging::ShownWhenMade(err)) logging::Log().Errorln("Error occurred : ", err);
      report(err);
      return err;
    }
  }
  logging::Log().Debugln("Currently active profile : ", cfg.GetCurrentProfileName());
  if (!override.empty() && cfg.Data().profiles.count(override)) {
    logging::Log().Debug("Overriding profile to %s for this command\n", override);
  }
  ProfileOverride borrowed(cfg, override, ProfileOverride::Say::Activation);

  // The command ends here: the profile comes back without the line that announces it.
  auto endsHere = [&](util::Error result) {
    report(result);
    borrowed.GiveBack(true);
    return result;
  };
  // The command ran: the profile's line comes back as the report's last message, and nothing
  // follows the report.
  auto ranThrough = [&](util::Error result) {
    borrowed.GiveBack();
    report(result);
    return result;
  };
  // A returned error that was not printed when it was made.
  auto logUnshown = [](const util::Error& e) {
    if (e.Is<Server500Error>()) {
      logging::Log().Errorln(e.Text());
    } else if (e) {
      logging::Log().Errorln("Error occurred : ", e);
    }
  };

  if (cfg.GetAPIPrefix().empty() && needs != Needs::NoDevice && g_deviceAccess.probeApiPrefix != nullptr) {
    if (util::Error err = g_deviceAccess.probeApiPrefix(cfg)) return endsHere(std::move(err));
  }
  logging::Log().Debugln("Command Name: ", key);

  // A rerun gets the first run's answers: each question is asked and shown once per command.
  std::optional<util::AnswerJournal> answers(std::in_place);
  // A refusal that the handler returned unshown (a path that names nothing) is shown once here.
  util::Error err = logging::ShowRefusal(handler(ctx, cfg));
  util::Error result = err;
  if (err.Is<AuthenticationError>()) {
    logging::Log().Debugln("Oops, access token expired");
    if (g_deviceAccess.refreshToken != nullptr) {
      if (util::Error failed = g_deviceAccess.refreshToken(cfg)) {
        if (logging::ShownWhenMade(failed)) return endsHere(std::move(failed));
        // Nothing goes again with the rejected token: the command ends with why no new one came.
        logging::Log().Errorln("Unable to get access token");
        logUnshown(failed);
        return ranThrough(std::move(failed));
      }
    }
    logging::Log().Debugln("Retyring the command");
    // The first run's report goes with it: the rerun's outcome is the command's.
    logging::ResetLog();
    answers->Replay();
    util::Error again = logging::ShowRefusal(handler(ctx, cfg));
    answers.reset();
    if (again && !logging::ShownWhenMade(again)) logging::Log().Errorln("Could not complete your command : ", again);
    result = again;
  } else if (!logging::ShownWhenMade(err)) {
    logUnshown(err);
  }

  if (!result) result = LateFailure(cfg, &ctx);
  if (logging::ShownWhenMade(result) && !result.Is<logging::StepRefused>()) return endsHere(std::move(result));
  return ranThrough(std::move(result));
}

util::Error LateFailure(const config::ConfigManager& cfg, const CommandContext* ctx) {
  // A handler that read a flag its command lacks went on with the zero value: it ran through.
  if (ctx != nullptr && ctx->UndeclaredRead()) return ctx->UndeclaredRead();
  return cfg.InitFailure();
}

}  // namespace zarn::dispatch

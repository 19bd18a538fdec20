// The handlers of the Velk metrics sets and the platform diagnostics: menus of the device's
// lists, with an entry for all of them.
#include <algorithm>
#include <cctype>
#include <optional>

#include <nlohmann/json.hpp>

#include "dispatch/keys.hpp"
#include "logging/outcome.hpp"
#include "platform/cmd/tables.hpp"
#include "platform/quoted.hpp"
#include "platform/requests.hpp"
#include "util/answer_journal.hpp"
#include "util/format.hpp"
#include "util/stdin_reader.hpp"

namespace zarn::platform::cmd {
namespace {

using dispatch::CommandContext;
using session::DevicePath;
namespace keys = dispatch::keys;

// A 200 reply that must hold a JSON array (null reads as empty); anything else is a
// logging::Unexpected error.
util::Result<nlohmann::json> decodeList(const Reply& reply, const char* what) {
  auto list = DecodeReplyValue(reply.body);
  if (!list) return list.error();
  // Null leaves before the array test, so the handlers take it as an empty list and print their
  // line for an empty list instead of an error.
  if (list->is_null()) return nlohmann::json::array();
  if (!list->is_array()) {
    return logging::FailUnexpected(util::Error::New(std::string("the ") + what + " of the device is no JSON array"));
  }
  return std::move(*list);
}

// Both ways into the metrics command end here, a type given as an argument and one picked from the
// menu, so they share the same request, status check and banner.
util::Error _GetVelkMetrics(config::ConfigManager& cfg, const std::string& type) {
  auto reply = Get(cfg, DevicePath("velkmetrics").Segment(type));
  if (!reply) return reply.error();
  if (reply->status != 200) return ProcessErrorCodes(*reply);
  return PrintIndented("-------------Velk Metrics----------------", reply->body);
}

// With an argument the device's list is not fetched, and the type goes out without a check against
// it. Without one the order is list request, menu, then download of the chosen name.
util::Error GetVelkMetricsList(CommandContext& ctx, config::ConfigManager& cfg) {
  if (!ctx.Arg(0).empty()) return _GetVelkMetrics(cfg, ctx.Arg(0));
  auto reply = Get(cfg, "velkmetrics");
  if (!reply) return reply.error();
  if (reply->status != 200) return ProcessErrorCodes(*reply);
  auto decoded = decodeList(*reply, "metrics list");
  if (!decoded) return decoded.error();
  const nlohmann::json& list = *decoded;
  if (list.empty()) {
    util::Println("No Velk metrics are available.");
    return {};
  }
  std::vector<std::string> names;
  for (const auto& name : list) {
    if (!name.is_string()) {
      // names holds the entries accepted so far, so its size plus one is the position of the bad
      // entry: after two texts, a number in third place is reported as entry 3.
      return util::Error::New("Unexpected reply from the device: entry " + std::to_string(names.size() + 1) +
                              " of the metrics list is no text");
    }
    names.push_back(name.get<std::string>());
  }
  // Added after the empty test, so an empty list never offers "all" alone. It is sent to the
  // device as a type like the others; three names from the device give a menu of 1 to 4, with 4
  // for "all".
  names.push_back("all");
  util::Question question;
  util::Println("Available Metrics:");
  util::Println(std::string(24, '-'));
  for (size_t i = 0; i < names.size(); ++i) util::Printf("%d. %s\n", static_cast<int64_t>(i + 1), names[i]);
  util::Printf("Choose the metrics file you want to download [%d-%d] : ", 1, static_cast<int64_t>(names.size()));
  int64_t chosen = util::ReadDecimal();
  // The lower bound comes first, so the cast sees only positive numbers. With four names 1 to 4
  // pass and 0 and 5 are refused; a 0 let through would make the index below wrap to a huge value.
  if (chosen < 1 || static_cast<uint64_t>(chosen) > names.size()) {
    logging::ShowRefusalLine(util::Sprintln("Invalid metrics id chosen. index : ", chosen) + "Retry!\n");
    return util::Error::New("Invalid metrics id chosen, retry!");
  }
  return _GetVelkMetrics(cfg, names[static_cast<size_t>(chosen - 1)]);
}

// One menu entry: type is its label, the other two are links as the device wrote them. detailUrl
// repeats url when the device gives no detailed link.
struct Diagnostic {
  std::string type, url, detailUrl;
};

util::Error _getDiagnostic(config::ConfigManager& cfg, const std::string& link) {
  // Slashes at both ends are cut, inner ones stay: "/diagnostic/cpu/" has its first other
  // character at 1 and its last at 14, so 14 characters remain, "diagnostic/cpu". A link that is
  // empty or only slashes skips substr, which would throw for a start of npos, and gives an empty
  // path.
  size_t start = link.find_first_not_of('/');
  std::string trimmed;
  if (start != std::string::npos) trimmed = link.substr(start, link.find_last_not_of('/') - start + 1);
  auto reply = Get(cfg, DevicePath(trimmed));
  if (!reply) return reply.error();
  if (reply->status != 200) return ProcessErrorCodes(*reply);
  util::Println(DiagnosticText(reply->body));
  return {};
}

// A diagnostic that the device refuses does not keep the others from being shown.
util::Error _getAllDiagnostics(config::ConfigManager& cfg, const std::vector<Diagnostic>& diagnostics, bool detailed) {
  session::KeptRefusal kept;
  for (const auto& d : diagnostics) {
    // Printed before the request, so the heading is there for a diagnostic that fails too.
    util::Printf("=========%s=========\n", d.type);
    // An error that Keep hands back ends the loop at once. Otherwise the next diagnostic follows,
    // and Kept gives the result of the whole run.
    if (util::Error err = kept.Keep(_getDiagnostic(cfg, detailed ? d.detailUrl : d.url))) return err;
  }
  return kept.Kept();
}

// Every entry is checked before the menu appears, then two answers are read: the number and
// whether the detailed link is wanted.
util::Error GetPlatformDiagnostics(CommandContext&, config::ConfigManager& cfg) {
  auto reply = Get(cfg, "diagnostic");
  if (!reply) return reply.error();
  if (reply->status != 200) return ProcessErrorCodes(*reply);
  auto decoded = decodeList(*reply, "diagnostics list");
  if (!decoded) return decoded.error();
  const nlohmann::json& list = *decoded;
  if (list.empty()) {
    util::Println("Diagnostics were not returned from Velk.");
    return {};
  }
  std::vector<Diagnostic> diagnostics;
  for (const auto& entry : list) {
    // Gives null for an absent member, else a pointer into decoded, which outlives the loop. A
    // member that is present but holds JSON null gives a real pointer, hence the separate is_null
    // test on detail_url.
    auto text = [&](const char* name) -> const nlohmann::json* {
      auto it = entry.find(name);
      return it == entry.end() ? nullptr : &*it;
    };
    if (!entry.is_object()) return util::Error::New("Error while reading diagnostic data");
    const nlohmann::json* type = text("type");
    const nlohmann::json* url = text("url");
    const nlohmann::json* detail = text("detail_url");
    if (!type || !type->is_string() || !url || !url->is_string() ||
        (detail && !detail->is_null() && !detail->is_string())) {
      return util::Error::New("Error while reading diagnostic data");
    }
    Diagnostic d{type->get<std::string>(), url->get<std::string>(), ""};
    d.detailUrl = detail && detail->is_string() ? detail->get<std::string>() : d.url;
    diagnostics.push_back(std::move(d));
  }
  // An optional, so that the first Question can be ended before the function returns; in_place
  // constructs it right here, ahead of the menu.
  std::optional<util::Question> question(std::in_place);
  for (size_t i = 0; i < diagnostics.size(); ++i) {
    util::Printf("%d. %s\n", static_cast<int64_t>(i + 1), diagnostics[i].type);
  }
  // Unlike in the metrics menu, "all" is no element of the vector: with three diagnostics it is 4,
  // one past the last entry.
  const auto all = static_cast<int64_t>(diagnostics.size() + 1);
  util::Printf("%d. all\n", all);
  util::Printf("Choose the diagnostic [%d-%d] : ", 1, all);
  int64_t chosen = util::ReadDecimal();
  if (chosen < 1 || chosen > all) {
    logging::ShowRefusalLine(util::Sprintf("Invalid choice [%d]\n", chosen));
    return util::Error::New("Invalid choice, retry");
  }
  // emplace destroys the first Question before it constructs the second, so the two never exist
  // together.
  question.emplace();
  util::Print("Do you want detailed output (y/n)?");
  std::string answer = util::ReadWord();
  // The lambda takes unsigned char because tolower is undefined for negative values other than
  // EOF. "Y" and "N" are accepted this way, "yes" is not.
  std::transform(answer.begin(), answer.end(), answer.begin(), [](unsigned char c) { return std::tolower(c); });
  if (answer != "y" && answer != "n") return util::Error::New("Please choose either y/n");
  const bool detailed = answer == "y";
  // Must come before the indexing below, where the number of "all" would point one past the end of
  // the vector.
  if (chosen == all) return _getAllDiagnostics(cfg, diagnostics, detailed);
  const Diagnostic& d = diagnostics[static_cast<size_t>(chosen - 1)];
  return _getDiagnostic(cfg, detailed ? d.detailUrl : d.url);
}

}  // namespace

dispatch::HandlerTable DiagnosticRows() {
  return {
      {keys::PLT_VELKMETRICS, GetVelkMetricsList},
      {keys::PLT_DIAGNOSTICS, GetPlatformDiagnostics},
  };
}

}  // namespace zarn::platform::cmd

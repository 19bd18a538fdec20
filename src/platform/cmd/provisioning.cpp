// The provisioning handlers (one per act, the row binding the kind of record) and the
// gateway metrics with their numbered menu.
#include <nlohmann/json.hpp>

#include "dispatch/errors.hpp"
#include "dispatch/keys.hpp"
#include "logging/outcome.hpp"
#include "platform/cmd/tables.hpp"
#include "platform/gateway/rest.hpp"
#include "session/file_body.hpp"
#include "util/answer_journal.hpp"
#include "util/format.hpp"
#include "util/json_reindent.hpp"
#include "util/stdin_reader.hpp"

namespace zarn::platform::cmd {
namespace {

using dispatch::CommandContext;
using gateway::GatewayObject;
using session::DevicePath;
namespace keys = dispatch::keys;

// The kind's list, where new records go too: its path with a final "/".
DevicePath kindPath(const GatewayObject& object) { return DevicePath(object.path + "/"); }

// The kind's path and an id as one more segment.
DevicePath recordPath(const GatewayObject& object, const std::string& id) {
  DevicePath path(object.path);
  // An id that is refused leaves its refusal inside the returned path, so a caller has to check
  // Refusal() before it builds a request from it.
  path.Segment(id);
  return path;
}

struct RecordOptions {
  // Kept apart from `file` so that an option given with an empty value still counts as given.
  bool hasFile = false;
  std::string file;
  std::vector<std::string> args;
};

// The values fill RecordOptions by position, so their order must follow the order of its fields.
RecordOptions readRecordOptions(const CommandContext& ctx) {
  return {ctx.IsSet("file"), ctx.String("file"), ctx.Args()};
}

// A record as the user gave it: inline text, or a file that is sent as it is (streamed, never
// read whole).
struct Record {
  // One of the two fields is in use at a time. setRecord takes an empty `file` to mean that `text`
  // is the body, even when the text is empty too.
  std::string text;
  std::string file;
};

// The record from the file, or from the positional argument at `at` when there are exactly
// at + 1 of them; otherwise a printed refusal.
util::Result<Record> takeRecord(const RecordOptions& o, size_t at) {
  // The file option wins: once it is set, the positional arguments are not looked at for a record.
  if (o.hasFile) {
    // Opening here only finds out early whether the file can be sent. The record carries the name
    // on, not the opened file.
    if (auto fd = session::OpenFileToSend(o.file); !fd) return logging::Refuse(util::Sprintln(fd.error().Text()));
    return Record{"", o.file};
  }
  // `at` is the number of arguments that come before the record: 0 for a create, 1 for an update,
  // whose first argument is the id. With at = 1, two arguments give args[1] as the record, while
  // one or three are refused.
  if (o.args.size() == at + 1) return Record{o.args[at], ""};
  return logging::Refuse(util::Sprintln("Please specify a filename or enter the json input"));
}

void setRecord(net::Request& req, Record record) {
  if (record.file.empty()) {
    req.body = std::move(record.text);
  } else {
    req.bodyFile = std::move(record.file);
  }
}

// Shared by create, update and delete, so a DELETE carries the JSON content type although no body
// is set on it. The GET requests are built without it.
net::Request jsonRequest(const config::ConfigManager& cfg, std::string method, const DevicePath& path) {
  net::Request req = gateway::NewRequest(cfg, std::move(method), path);
  req.headers.emplace_back("Content-Type", "application/json");
  return req;
}

util::Error createSchema(CommandContext& ctx, config::ConfigManager& cfg, const GatewayObject& object) {
  const std::string& word = object.word;
  const RecordOptions o = readRecordOptions(ctx);
  net::Request req = jsonRequest(cfg, "POST", kindPath(object));
  // Printed before the record is taken, so the address appears even when the record is then
  // refused. updateSchema prints its address only after both checks.
  util::Println("Sending https request to ", req.url);
  auto record = takeRecord(o, 0);
  if (!record) return record.error();
  setRecord(req, std::move(*record));
  auto resp = gateway::Send(req);
  if (!resp) return resp.error();
  // An Error tests true when it holds a failure, so the success line is reached only for 200 or
  // 201.
  if (util::Error err = gateway::HandleStatus(cfg, *resp, {200, 201})) return err;
  util::Println("Successfully added the ", word);
  return {};
}

// Replaces one record by a PUT to its own path. The record is checked first and the id second, so
// when both are bad only the record's refusal is shown.
util::Error updateSchema(CommandContext& ctx, config::ConfigManager& cfg, const GatewayObject& object) {
  const std::string& word = object.word;
  const RecordOptions o = readRecordOptions(ctx);
  const std::string id = ctx.Arg(0);
  auto record = takeRecord(o, 1);
  if (!record) return record.error();
  const DevicePath path = recordPath(object, id);
  // A refused name was printed when the path was built: nothing goes out, not even its address.
  if (path.Refusal()) return path.Refusal();
  net::Request req = jsonRequest(cfg, "PUT", path);
  setRecord(req, std::move(*record));
  util::Println("Updating at ", req.url);
  auto resp = gateway::Send(req);
  if (!resp) return resp.error();
  // Has to come before HandleStatus, which is told to accept only 200, so that the message can
  // name the missing record.
  if (resp->status == 404)
    return logging::Refuse<logging::StepRefused>(util::Sprintf("Error. %s  %s not found!\n", word, id));
  if (util::Error err = gateway::HandleStatus(cfg, *resp, {200})) return err;
  util::Println("Successfully updated ", word);
  return {};
}

util::Error infoSchema(CommandContext& ctx, config::ConfigManager& cfg, const GatewayObject& object) {
  const std::string& word = object.word;
  // One id shows that record; none or several list the kind.
  DevicePath path = ctx.Args().size() == 1 ? recordPath(object, ctx.Arg(0)) : kindPath(object);
  // Covers both forms of the path, though only the single-id form puts user input into it.
  if (path.Refusal()) return path.Refusal();
  net::Request req = gateway::NewRequest(cfg, "GET", path);
  util::Println(req.url);
  auto resp = gateway::Send(req);
  if (!resp) return resp.error();
  // The message names the kind and no id, because the list form ends here too and has none.
  if (resp->status == 404) return logging::Refuse<logging::StepRefused>("Error. " + word + " not found!\n");
  if (util::Error err = gateway::HandleStatus(cfg, *resp, {200})) return err;
  auto indented = util::IndentJson(resp->body, "", "\t");
  // A 200 reply that cannot be indented is reported in a printed line, but the command still ends
  // in success. showMetric treats the same case as a refusal.
  if (!indented) {
    util::Println("JSON parse error: ", indented.error());
    util::Println();
    return {};
  }
  util::Println(*indented);
  return {};
}

// Follows the order of updateSchema without a record: the id is checked, the address printed, then
// the request sent. A missing record gets its own message ahead of the general status handling.
util::Error deleteSchema(CommandContext& ctx, config::ConfigManager& cfg, const GatewayObject& object) {
  const std::string& word = object.word;
  const std::string id = ctx.Arg(0);
  const DevicePath path = recordPath(object, id);
  if (path.Refusal()) return path.Refusal();
  net::Request req = jsonRequest(cfg, "DELETE", path);
  util::Println("Url is ", req.url);
  auto resp = gateway::Send(req);
  if (!resp) return resp.error();
  if (resp->status == 404)
    return logging::Refuse<logging::StepRefused>(util::Sprintf("Error. App %s not found!\n", id));
  // 204 is accepted as well, since a delete may be answered without a body. Nothing from the reply
  // is printed.
  if (util::Error err = gateway::HandleStatus(cfg, *resp, {200, 204})) return err;
  util::Println("Successfully Deleted ", word, " ", id);
  return {};
}

// One metric, named on the command line or chosen from the menu; the chosen one also carries
// the device token.
util::Error showMetric(config::ConfigManager& cfg, const std::string& name, bool chosen) {
  // The name goes in as one path segment, whether it was typed by the user or taken from the
  // gateway's list.
  net::Request req = gateway::NewRequest(cfg, "GET", DevicePath("metrics").Segment(name));
  if (chosen) req.headers.emplace_back("X-Token-Id", cfg.GetAuthToken());
  auto sent = gateway::Send(req);
  if (!sent) return sent.error();
  const net::Response& resp = *sent;
  switch (resp.status) {
    case 200: {
      auto indented = util::IndentJson(resp.body, "", "\t");
      if (!indented) {
        return logging::Refuse("error");
      }
      util::Println(*indented);
      return {};
    }
    case 401:
      return gateway::RejectToken(cfg);
    case 404:
      return logging::Refuse<logging::StepRefused>("Error. Page  not found!\n");
    case 500:
      return dispatch::NewServer500Error(500, resp.ContentType(), resp.body);
    default:
      return gateway::PrintUnexpected(resp);
  }
}

// With an argument this goes straight to that metric. Without one it fetches the list of names,
// shows a menu and passes the chosen name to showMetric. The address of the list is printed first
// in both cases.
util::Error middlewareMetrics(CommandContext& ctx, config::ConfigManager& cfg) {
  util::Println(gateway::URL(cfg, "metrics"));
  if (!ctx.Args().empty()) return showMetric(cfg, ctx.Arg(0), false);

  auto sent = gateway::Send(gateway::NewRequest(cfg, "GET", "metrics"));
  if (!sent) return sent.error();
  const net::Response& resp = *sent;
  switch (resp.status) {
    case 200:
      break;
    case 401:
      // 401 is not among the accepted statuses, so this call handles it as a failure.
      return gateway::HandleStatus(cfg, resp, {200});
    case 404:
      return logging::Refuse<logging::StepRefused>("Error. App  not found!\n");
    case 500:
      return dispatch::NewServer500Error(500, resp.ContentType(), resp.body);
    default: {
      // The refusal is built first and returned last, so that its line comes before the body of
      // the reply.
      util::Error refused = logging::Refuse<logging::StepRefused>(
          util::Sprintln("Error processing command. Server returned ", static_cast<int64_t>(resp.status)));
      util::Println(resp.body, "<nil>");
      return refused;
    }
  }
  std::vector<std::string> names;
  auto parsed = util::ParseJson(resp.body);
  if (!parsed) return logging::Refuse(util::Sprintln(parsed.error().Text()));
  // Parsing proves only that the body is JSON. The conversion throws for anything but an array of
  // strings, such as {"a":1} or [1], and the catch turns that into a printed refusal.
  try {
    names = parsed->get<std::vector<std::string>>();
  } catch (const nlohmann::json::exception& e) {
    return logging::Refuse(util::Sprintln(e.what()));
  }
  // An empty list leaves nothing to choose, so the command fails here before it asks.
  if (names.empty()) {
    util::Println("No metrics are available");
    return util::Error::New("No metrics are available");
  }
  util::Question question;
  // This menu counts from 0, unlike the one for platform logs, so the number typed is the index
  // itself.
  for (size_t i = 0; i < names.size(); ++i) util::Println(static_cast<int64_t>(i), ". ", names[i]);
  util::Println("Enter the serial Number of the required metric");
  const int64_t choice = util::ReadDecimal();
  // With 3 names, 0 to 2 pass and 3 is refused. The size is cast to a signed type so that the
  // comparison with `choice` stays signed, and after this check the cast to size_t below cannot
  // wrap.
  if (choice < 0 || choice >= static_cast<int64_t>(names.size())) {
    logging::ShowRefusalLine(util::Sprintf("Invalid choice [%d]\n", choice));
    return util::Error::New("Invalid choice, retry");
  }
  return showMetric(cfg, names[static_cast<size_t>(choice)], true);
}

// Marks each row of the provisioning table as needing the gateway, so that no single row can leave
// it out.
dispatch::HandlerRow row(const char* key, dispatch::Handler handler) {
  return {key, std::move(handler), dispatch::Needs::Gateway};
}

using dispatch::Bind;
// Each object pairs the path below the gateway with the word used in printed messages. Creating a
// dataschema posts to "provisioning/dataschemas/", and updating id 7 puts to
// "provisioning/dataschemas/7".
const GatewayObject DATASCHEMAS{"provisioning/dataschemas", "dataschema"};
const GatewayObject DEVICETYPES{"provisioning/devicetypes", "devicetype"};
const GatewayObject DEVICES{"provisioning/devices", "device"};
// The topic rows address "topics/..." below the gateway, not "messaging/topics/...", and their
// lines name a record by the word that follows "topics".
const GatewayObject TOPICS_PUBLISH{"topics/publish", "publish"};
// Used by the delete row alone: the topic's id becomes the segment after "topics", so t1 is
// addressed as "topics/t1".
const GatewayObject TOPICS{"topics", "delete"};

}  // namespace

// One handler serves several rows, and Bind fixes the kind of record for each. A further kind
// needs its own GatewayObject and rows here, with no new handler. The metrics row has no kind and
// is passed unbound.
dispatch::HandlerTable ProvisioningRows() {
  return {
      row(keys::SERVICE_INFRASTRUCTURE_PROVISIONING_DATASCHEMAS_CREATE, Bind(createSchema, DATASCHEMAS)),
      row(keys::SERVICE_INFRASTRUCTURE_PROVISIONING_DEVICETYPES_CREATE, Bind(createSchema, DEVICETYPES)),
      row(keys::SERVICE_INFRASTRUCTURE_PROVISIONING_DEVICES_CREATE, Bind(createSchema, DEVICES)),
      row(keys::SERVICE_INFRASTRUCTURE_MESSAGING_TOPICS_PUBLISH_CREATE, Bind(createSchema, TOPICS_PUBLISH)),
      row(keys::SERVICE_INFRASTRUCTURE_PROVISIONING_DATASCHEMAS_UPDATE, Bind(updateSchema, DATASCHEMAS)),
      row(keys::SERVICE_INFRASTRUCTURE_PROVISIONING_DEVICETYPES_UPDATE, Bind(updateSchema, DEVICETYPES)),
      row(keys::SERVICE_INFRASTRUCTURE_PROVISIONING_DEVICES_UPDATE, Bind(updateSchema, DEVICES)),
      row(keys::SERVICE_INFRASTRUCTURE_PROVISIONING_DATASCHEMAS_INFO, Bind(infoSchema, DATASCHEMAS)),
      row(keys::SERVICE_INFRASTRUCTURE_PROVISIONING_DEVICETYPES_INFO, Bind(infoSchema, DEVICETYPES)),
      row(keys::SERVICE_INFRASTRUCTURE_PROVISIONING_DEVICES_INFO, Bind(infoSchema, DEVICES)),
      row(keys::SERVICE_INFRASTRUCTURE_PROVISIONING_DATASCHEMAS_DELETE, Bind(deleteSchema, DATASCHEMAS)),
      row(keys::SERVICE_INFRASTRUCTURE_PROVISIONING_DEVICETYPES_DELETE, Bind(deleteSchema, DEVICETYPES)),
      row(keys::SERVICE_INFRASTRUCTURE_PROVISIONING_DEVICES_DELETE, Bind(deleteSchema, DEVICES)),
      row(keys::SERVICE_INFRASTRUCTURE_MESSAGING_TOPICS_DELETE, Bind(deleteSchema, TOPICS)),
      row(keys::SERVICE_INFRASTRUCTURE_METRICS, middlewareMetrics),
  };
}

}  // namespace zarn::platform::cmd

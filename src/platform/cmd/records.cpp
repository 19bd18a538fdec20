// The handlers of platform events and error records: the events of a range, the pages of error
// records newest first (list, the filters) or oldest first (forward), one record's details, and
// the statistics.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "dispatch/keys.hpp"
#include "logging/logger.hpp"
#include "platform/cmd/tables.hpp"
#include "platform/records.hpp"
#include "platform/requests.hpp"
#include "session/plain_text.hpp"
#include "util/answer_journal.hpp"
#include "util/format.hpp"
#include "util/stdin_reader.hpp"
#include "util/text.hpp"

namespace zarn::platform::cmd {
namespace {

using dispatch::CommandContext;
using session::DevicePath;
using session::PlainText;
namespace keys = dispatch::keys;

const char* const NOTHING = "Nothing to display.";
const int64_t DEFAULT_COUNT = 10;

// A whole decimal integer, a sign allowed; nullopt for anything else (blanks, beyond 64 bits).
std::optional<int64_t> parseInteger(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// The number of records given as the argument at index i (absent when empty), or the error.
util::Result<int64_t> recordCount(const CommandContext& ctx, size_t i) {
  const std::string arg = ctx.Arg(i);
  if (arg.empty()) {
    logging::Log().Debugln("Defaulting number of records to ", DEFAULT_COUNT);
    return DEFAULT_COUNT;
  }
  auto n = parseInteger(arg);
  if (!n) return util::Error::New("Invalid argument. Specify the number of records to be displayed. Default is 10");
  return *n;
}

// A number of seconds with its fraction dropped toward zero; nullopt for no number and for one
// beyond the 64-bit range, whose conversion would be undefined.
std::optional<int64_t> wholeSeconds(const nlohmann::json& v) {
  if (v.is_number_unsigned()) {
    if (v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(v.get<uint64_t>());
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  if (!v.is_number_float()) return std::nullopt;
  double d = v.get<double>();
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return std::nullopt;
  return static_cast<int64_t>(std::trunc(d));
}

void printRecord(const ErrorRecord& r) {
  util::Printf("Record: %d\n", r.SequenceNumber);
  util::Print(r.Severity + "\t" + r.Timestamp + "\t" + r.Message + "\n");
}

// A 200 reply that is no JSON object (null reads as an empty one) ends the command in order.
util::Result<nlohmann::json> decodeObject(const Reply& reply, const char* what) {
  auto value = DecodeReplyValue(reply.body);
  if (!value) return value.error();
  if (value->is_null()) return nlohmann::json::object();
  if (!value->is_object())
    return util::Error::New(std::string("Unexpected reply from the device: the ") + what + " is no JSON object");
  return std::move(*value);
}

util::Error GetDetailWithID(config::ConfigManager& cfg, const std::string& id) {
  auto reply = Get(cfg, DevicePath("errors").Segment(id));
  if (!reply) return reply.error();
  if (reply->status != 200) return ProcessErrorCodes(*reply);
  auto detail = decodeObject(*reply, "record's details");
  if (!detail) return detail.error();
  const std::pair<const char*, const char*> parts[] = {
      {"leading_lines", "\n\t\t----LEADING LINES----\n"},
      {"record_line", "\n\t\t----RECORD LINE----\n"},
      {"traceback", "\n\t\t----FOLLOWING LINES----\n"},
  };
  for (const auto& [name, heading] : parts) {
    auto it = detail->find(name);
    if (it == detail->end() || it->is_null() || (it->is_string() && it->get<std::string>().empty())) continue;
    util::Print(heading + PlainText(*it) + "\n");
  }
  return {};
}

// The answer at the paging prompt.
struct Answer {
  enum Kind { Next, Quit, Detail } kind = Next;
  std::string record;
};

Answer pagingPrompt() {
  util::Question question;
  util::Print("Press enter to list more records, or record number to see details about the record, or q to quit: ");
  std::string word;
  const bool read = util::ReadWord(word);
  std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return std::tolower(c); });
  util::PrintAfterAnswer(std::string(89, '=') + "\n");
  if (!read || word == "q") return {Answer::Quit, ""};
  if (parseInteger(word)) return {Answer::Detail, word};
  return {};
}

// Runs the prompt until the user asks for the next page (true) or ends the walk (false, or the
// error of a record's details). Details that the device refuses leave the prompt going.
util::Result<bool> askForNextPage(config::ConfigManager& cfg, session::KeptRefusal& kept) {
  // A record's details are part of the question after them, so that a rerun shows them once.
  std::optional<util::Question> details;
  for (;;) {
    Answer a = pagingPrompt();
    details.reset();
    if (a.kind == Answer::Quit) return false;
    if (a.kind == Answer::Next) return true;
    details.emplace();
    if (util::Error err = kept.Keep(GetDetailWithID(cfg, a.record))) return err;
  }
}

// The sequence numbers of the first and last record of a page that was shown.
struct PageSpan {
  int64_t first = 0, last = 0;
};

// One oldest-first page: the span it showed, nullopt after an empty page, or the error (a
// refusal that the walk goes on after included), so that the walk keeps its place.
util::Result<std::optional<PageSpan>> ErrorsInAscendingOrder(config::ConfigManager& cfg, const DevicePath& query,
                                                             int64_t prevFirst, int64_t prevLast) {
  auto reply = Get(cfg, query);
  if (!reply) return reply.error();
  if (reply->status != 200) return ProcessErrorCodes(*reply);
  auto page = DecodeErrorResponse(reply->body);
  if (!page) {
    logging::Log().Debugln("Cannot unmarshal response JSON to ErrorResponse struct");
    return page.error();
  }
  if (page->Errors.empty()) {
    logging::Log().Debugln(NOTHING);
    return std::optional<PageSpan>();
  }
  const PageSpan span{page->Errors.front().SequenceNumber, page->Errors.back().SequenceNumber};
  if (span.first == prevFirst && span.last == prevLast) {
    logging::Log().Debugln(NOTHING);
    return std::optional<PageSpan>(span);
  }
  for (const auto& r : page->Errors) {
    if (r.SequenceNumber > prevLast) printRecord(r);
  }
  return std::optional<PageSpan>(span);
}

// One newest-first page: the next upper bound (the smallest number shown minus 1, 0 after an
// empty page, -1 after a refusal that the walk goes on after, kept in `kept`) or the error.
util::Result<int64_t> ErrorsInDescendingOrder(config::ConfigManager& cfg, const DevicePath& query,
                                              session::KeptRefusal& kept) {
  auto reply = Get(cfg, query);
  if (!reply) return reply.error();
  if (reply->status != 200) {
    if (util::Error err = kept.Keep(ProcessErrorCodes(*reply))) return err;
    return -1;
  }
  auto page = DecodeErrorResponse(reply->body);
  if (!page) {
    logging::Log().Debugln("Cannot unmarshal response JSON to ErrorResponse struct");
    return page.error();
  }
  std::sort(page->Errors.begin(), page->Errors.end(), BySequence{});
  if (page->Errors.empty()) {
    logging::Log().Debugln(NOTHING);
    return 0;
  }
  for (const auto& r : page->Errors) printRecord(r);
  return page->Errors.back().SequenceNumber - 1;
}

DevicePath errorsQuery() { return DevicePath("errors"); }

// The two-number form of list and forward: one page between the two sequence numbers.
std::optional<util::Error> rangeForm(config::ConfigManager& cfg, const CommandContext& ctx, bool ascending) {
  const std::string from = ctx.Arg(0), to = ctx.Arg(1);
  if (from.empty() || to.empty()) return std::nullopt;
  if (parseInteger(to).value_or(0) < parseInteger(from).value_or(0)) {
    return util::Error::New("From sequence number should always be lesser than to sequence number.");
  }
  DevicePath query = errorsQuery().Query("from_sequence_number", from).Query("to_sequence_number", to);
  if (ascending) return ErrorsInAscendingOrder(cfg, query, -1, -1).error();
  session::KeptRefusal kept;
  auto page = ErrorsInDescendingOrder(cfg, query, kept);
  if (!page) return page.error();
  return kept.Kept();
}

util::Error GetPlatformErrors(CommandContext& ctx, config::ConfigManager& cfg) {
  if (auto done = rangeForm(cfg, ctx, true)) return *done;
  auto n = recordCount(ctx, 0);
  if (!n) return n.error();
  int64_t first = -1, last = -1;
  session::KeptRefusal kept;
  for (;;) {
    DevicePath query =
        errorsQuery().Fixed("?from_sequence_number=" + std::to_string(last + 1)).Fixed("&count=" + std::to_string(*n));
    // The page shown is part of the question after it.
    util::Question question;
    auto page = ErrorsInAscendingOrder(cfg, query, first, last);
    if (util::Error err = kept.Keep(page.error())) return err;
    // After an empty or refused page the walk stays where it was, so that Enter asks again
    // from there instead of from the first record.
    if (page && *page) {
      first = (*page)->first;
      last = (*page)->last;
    }
    auto more = askForNextPage(cfg, kept);
    if (!more) return more.error();
    if (!*more) return kept.Kept();
  }
}

util::Error GetPlatformErrorsInReverse(CommandContext& ctx, config::ConfigManager& cfg) {
  if (auto done = rangeForm(cfg, ctx, false)) return *done;
  auto n = recordCount(ctx, 0);
  if (!n) return n.error();
  const std::string count = ctx.Arg(0).empty() ? std::to_string(DEFAULT_COUNT) : ctx.Arg(0);
  session::KeptRefusal kept;
  // Each page shown is part of the question after it.
  std::optional<util::Question> question(std::in_place);
  auto to = ErrorsInDescendingOrder(cfg, errorsQuery().Query("count", count), kept);
  if (!to) return to.error();
  int64_t bound = *to, previous = 0;
  for (;;) {
    auto more = askForNextPage(cfg, kept);
    question.reset();
    if (!more) return more.error();
    if (!*more) return kept.Kept();
    // An empty page's line is part of the question after it too.
    question.emplace();
    if (bound == 0 || bound == previous) {
      logging::Log().Debugln(NOTHING);
      continue;
    }
    DevicePath query = errorsQuery();
    if (bound > 0 && bound < *n) {
      query.Fixed("?&to_sequence_number=" + std::to_string(bound));
    } else {
      query.Fixed("?count=" + std::to_string(*n) + "&to_sequence_number=" + std::to_string(bound));
    }
    auto next = ErrorsInDescendingOrder(cfg, query, kept);
    if (!next) return next.error();
    previous = bound;
    bound = *next;
  }
}

util::Error FilterRecords(config::ConfigManager& cfg, int64_t n, const std::string& filter) {
  const std::string count = std::to_string(n);
  session::KeptRefusal kept;
  // Each page shown is part of the question after it.
  std::optional<util::Question> question(std::in_place);
  auto to = ErrorsInDescendingOrder(cfg, errorsQuery().Query("count", count).Query("filter", filter), kept);
  if (!to) return to.error();
  int64_t bound = *to;
  for (;;) {
    auto more = askForNextPage(cfg, kept);
    question.reset();
    if (!more) return more.error();
    if (!*more) return kept.Kept();
    // An empty page's line is part of the question after it too.
    question.emplace();
    if (bound == 0) {
      logging::Log().Debugln(NOTHING);
      continue;
    }
    DevicePath query = errorsQuery();
    if (bound > 0 && bound < n) {
      query.Query("to_sequence_number", std::to_string(bound));
    } else {
      query.Query("count", count).Query("to_sequence_number", std::to_string(bound));
    }
    auto next = ErrorsInDescendingOrder(cfg, query.Query("filter", filter), kept);
    if (!next) return next.error();
    bound = *next;
  }
}

util::Error filterBySeverity(CommandContext& ctx, config::ConfigManager& cfg, const std::string& severity) {
  auto n = recordCount(ctx, 0);
  if (!n) return n.error();
  return FilterRecords(cfg, *n, severity);
}

util::Error FilterKeywordRecords(CommandContext& ctx, config::ConfigManager& cfg) {
  const std::string keyword = ctx.Arg(0);
  if (keyword.empty()) return util::Error::New("Keyword is empty. Please specify a keyword to filter records");
  auto n = recordCount(ctx, 1);
  if (!n) return n.error();
  return FilterRecords(cfg, *n, keyword);
}

util::Error GetErrorsDetail(CommandContext& ctx, config::ConfigManager& cfg) {
  const std::string id = ctx.Arg(0);
  if (id.empty()) return util::Error::New("Invalid error ID");
  return GetDetailWithID(cfg, id);
}

util::Error GetPlatformEvents(CommandContext& ctx, config::ConfigManager& cfg) {
  const std::string from = ctx.Arg(0).empty() ? "-1" : ctx.Arg(0);
  const std::string to = ctx.Arg(1).empty() ? "-1" : ctx.Arg(1);
  auto reply = Get(cfg, DevicePath("events").Query("from_sequence_number", from).Query("to_sequence_number", to));
  if (!reply) return reply.error();
  if (reply->status != 200) return ProcessErrorCodes(*reply);
  auto body = decodeObject(*reply, "events reply");
  if (!body) return body.error();
  auto events = body->find("events");
  if (events == body->end() || events->is_null()) return {};
  if (!events->is_array()) return util::Error::New("Unexpected reply from the device: \"events\" is no list");
  // Everything is checked before the first line, so that a bad event leaves no half list.
  std::vector<std::vector<std::string>> lines;
  for (const auto& event : *events) {
    if (!event.is_object()) {
      return util::Error::New("Unexpected reply from the device: event " + std::to_string(lines.size() + 1) +
                              " is no object");
    }
    std::vector<std::string>& out = lines.emplace_back();
    for (auto it = event.begin(); it != event.end(); ++it) {
      if (it.key() != "timestamp") {
        out.push_back(util::Sprintf("\t%v : %v\n", it.key(), PlainText(it.value())));
        continue;
      }
      if (it->is_null()) continue;
      if (!it->is_number()) {
        return util::Error::New("Unexpected reply from the device: the timestamp of event " +
                                std::to_string(lines.size()) + " is no number");
      }
      auto when = LocalTimeText(it->get<double>());
      if (!when) return when.error();
      out.push_back(util::Sprintf("\t%v: %v\n", it.key(), *when));
    }
  }
  if (lines.empty()) return {};
  auto host = body->find("host_id");
  util::Printf("Host ID : %s\n", host == body->end() ? std::string("<nil>") : PlainText(*host));
  for (size_t i = 0; i < lines.size(); ++i) {
    util::Printf("Event : %d\n", static_cast<int64_t>(i + 1));
    for (const auto& line : lines[i]) util::Print(line);
  }
  return {};
}

util::Error GetPlatformStatistics(CommandContext&, config::ConfigManager& cfg) {
  auto reply = Get(cfg, DevicePath("errors").Query("count", "1"));
  if (!reply) return reply.error();
  if (reply->status != 200) return ProcessErrorCodes(*reply);
  auto stats = decodeObject(*reply, "statistics reply");
  if (!stats) return stats.error();
  util::Println();
  for (const char* key : {"velk_uptime", "device_uptime", "last_timestamp_str", "local_time_str",
                          "num_critical_last_velk", "num_error_last_velk", "num_warning_last_velk"}) {
    auto it = stats->find(key);
    const std::string value = it == stats->end() ? std::string("<nil>") : PlainText(*it);
    const bool uptime = std::string_view(key) == "velk_uptime" || std::string_view(key) == "device_uptime";
    if (uptime) {
      if (auto seconds = it == stats->end() ? std::nullopt : wholeSeconds(*it)) {
        util::Printf("%v:\t%s\n", key, util::ConvertSeconds(*seconds));
        continue;
      }
      util::Printf("Could not convert %s to remaining days/hours\n", key);
    }
    util::Printf("%v:\t%v\n", key, value);
  }
  return {};
}

}  // namespace

dispatch::HandlerTable RecordRows() {
  return {
      {keys::PLT_EVENTS, GetPlatformEvents},
      {keys::PLT_ERRORS_LIST, GetPlatformErrorsInReverse},
      {keys::PLT_ERRORS_FORWARD, GetPlatformErrors},
      {keys::PLT_ERRORS_DETAIL, GetErrorsDetail},
      {keys::PLT_ERRORS_FILTER_CRITICAL,
       [](CommandContext& ctx, config::ConfigManager& cfg) { return filterBySeverity(ctx, cfg, "CRITICAL"); }},
      {keys::PLT_ERRORS_FILTER_ERROR,
       [](CommandContext& ctx, config::ConfigManager& cfg) { return filterBySeverity(ctx, cfg, "ERROR"); }},
      {keys::PLT_ERRORS_FILTER_WARNING,
       [](CommandContext& ctx, config::ConfigManager& cfg) { return filterBySeverity(ctx, cfg, "WARNING"); }},
      {keys::PLT_ERRORS_FILTER_KEYWORD, FilterKeywordRecords},
      {keys::PLT_ERRORS_STATISTICS, GetPlatformStatistics},
  };
}

}  // namespace zarn::platform::cmd

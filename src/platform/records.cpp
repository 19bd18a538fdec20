/*
 * Decodes pages of device error records into plain structures and turns time stamps into local
 * time text. DecodeErrorResponse walks the page with typed readers built on eachMember, and the
 * first error from one of them ends the decoding, so no partly filled page is returned.
 */
#include "platform/records.hpp"

#include <time.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "platform/requests.hpp"
#include "util/json_reindent.hpp"

namespace zarn::platform {
namespace {

using Json = nlohmann::ordered_json;

util::Error wrongKind(const Json& value, std::string_view name) {
  return util::Error::New("json: cannot unmarshal " + std::string(value.type_name()) + " into the member \"" +
                          std::string(name) + "\"");
}

// Every member that stands for the field, in document order: each must be of the field's kind
// (or null), and the last one counts.
template <class Fn>
util::Error eachMember(const Json& object, std::string_view name, Fn&& take) {
  // Members whose names differ only in letter case, such as "Total" and "total", are both visited.
  // A null is passed over, so it leaves an earlier value standing.
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (!SameMemberName(it.key(), name) || it->is_null()) continue;
    if (util::Error err = take(*it)) return err;
  }
  return {};
}

util::Error text(const Json& object, std::string_view name, std::string& out) {
  return eachMember(object, name, [&](const Json& v) -> util::Error {
    if (!v.is_string()) return wrongKind(v, name);
    out = v.get<std::string>();
    return {};
  });
}

util::Error integer(const Json& object, std::string_view name, int64_t& out) {
  return eachMember(object, name, [&](const Json& v) -> util::Error {
    // nlohmann's parser stores non-negative integers as unsigned, so this branch takes the
    // negative ones and the next takes the rest up to 9223372036854775807. One more than that, or
    // a number such as 1.0, ends in the error about 64-bit integers.
    if (v.is_number_integer() && !v.is_number_unsigned()) {
      out = v.get<int64_t>();
      return {};
    }
    if (v.is_number_unsigned() && v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      out = static_cast<int64_t>(v.get<uint64_t>());
      return {};
    }
    if (v.is_number())
      return util::Error::New("json: cannot unmarshal number " + v.dump() + " into the member \"" + std::string(name) +
                              "\" of 64-bit integers");
    return wrongKind(v, name);
  });
}

util::Error number(const Json& object, std::string_view name, double& out) {
  return eachMember(object, name, [&](const Json& v) -> util::Error {
    if (!v.is_number()) return wrongKind(v, name);
    out = v.get<double>();
    return {};
  });
}

util::Result<ErrorRecord> decodeRecord(const Json& value) {
  ErrorRecord r;
  // A null element still becomes a record, with empty texts and sequence number 0, so the list
  // keeps its length.
  if (value.is_null()) return r;
  if (!value.is_object()) return wrongKind(value, "errors");
  if (util::Error err = text(value, "details", r.Details)) return err;
  if (util::Error err = text(value, "message", r.Message)) return err;
  if (util::Error err = integer(value, "sequence_number", r.SequenceNumber)) return err;
  if (util::Error err = text(value, "type", r.Severity)) return err;
  if (util::Error err = text(value, "timestamp_str", r.Timestamp)) return err;
  return r;
}

}  // namespace

util::Result<ErrorResponse> DecodeErrorResponse(std::string_view body) {
  Json page = util::ReadJson(util::ValidUtf8(body));
  if (page.is_discarded()) return util::Error::New("the page of error records is no JSON");
  ErrorResponse out;
  if (page.is_null()) return out;
  if (!page.is_object()) return wrongKind(page, "the page");
  util::Error err = eachMember(page, "errors", [&](const Json& list) -> util::Error {
    if (!list.is_array()) return wrongKind(list, "errors");
    // A second member that matches "errors" replaces the first list; without the clear, the two
    // would be joined.
    out.Errors.clear();
    for (const auto& element : list) {
      auto record = decodeRecord(element);
      if (!record) return record.error();
      out.Errors.push_back(std::move(*record));
    }
    return {};
  });
  if (err) return err;
  if ((err = text(page, "host_id", out.HostID))) return err;
  if ((err = number(page, "last_timestamp", out.Timestamp))) return err;
  if ((err = integer(page, "total", out.Total))) return err;
  return out;
}

util::Result<std::string> LocalTimeText(double seconds) {
  // The conversion of a double outside the 64-bit range is undefined: refused before it.
  constexpr double LIMIT = 9223372036854775808.0;
  // The limit is 2 to the power 63. The lower bound is allowed because -2^63 fits in int64_t, the
  // upper is excluded because 2^63 does not. Writing the test as a negation also refuses NaN, for
  // which both comparisons are false.
  if (!(seconds >= -LIMIT && seconds < LIMIT)) {
    return util::Error::New("the time stamp " + nlohmann::json(seconds).dump() + " is beyond the calendar");
  }
  // Truncation goes toward zero on both sides of 1970: 1.9 gives 1 and -1.9 gives -1.
  auto whole = static_cast<int64_t>(std::trunc(seconds));
  time_t t = static_cast<time_t>(whole);
  struct tm local {};
  char buf[128];
  // localtime_r returns null when the year does not fit in struct tm. When strftime returns 0 the
  // buffer's content is unspecified, so it must not be read.
  if (localtime_r(&t, &local) == nullptr || strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z %Z", &local) == 0) {
    return util::Error::New("the time stamp " + std::to_string(whole) + " is beyond the calendar");
  }
  return std::string(buf);
}

}  // namespace zarn::platform

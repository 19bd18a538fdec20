#pragma once
// The device's error records and their pages, decoded strictly, and the local time form of the
// event time stamps. Nothing here prints.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace zarn::platform {

// One error record. Members match without regard to letter case; absent or null ones stay empty.
struct ErrorRecord {
  std::string Details;         // "details"
  std::string Message;         // "message"
  int64_t SequenceNumber = 0;  // "sequence_number"
  std::string Severity;        // "type"
  std::string Timestamp;       // "timestamp_str", as the device writes it
};

// One page of error records (the reply of "errors").
struct ErrorResponse {
  std::vector<ErrorRecord> Errors;  // "errors"
  std::string HostID;               // "host_id"
  double Timestamp = 0;             // "last_timestamp"
  int64_t Total = 0;                // "total"
};

// Decodes body as exactly one ErrorResponse: a member of the wrong kind anywhere (a "total" in
// quotes, a "sequence_number" with a fraction, a record that is no object) fails the whole page.
// null gives an empty page.
util::Result<ErrorResponse> DecodeErrorResponse(std::string_view body);

// The order of a page newest first: record i before record j when i's sequence number is greater.
// std::sort with it is not stable: records of equal numbers come in no fixed order.
struct BySequence {
  bool operator()(const ErrorRecord& i, const ErrorRecord& j) const { return i.SequenceNumber > j.SequenceNumber; }
};

// Seconds since 1970-01-01 UTC, fraction dropped toward zero, as local time in the form
// "2019-03-01 14:05:09 +0100 CET". A value outside the 64-bit range, or one that the local
// calendar cannot hold, is an error.
util::Result<std::string> LocalTimeText(double seconds);

}  // namespace zarn::platform

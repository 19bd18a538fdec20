/*
 * Sends a platform command's request and turns the outcome into printed JSON or the error the
 * command ends with. Send and Get yield a Reply; PrintIndented decodes and re-encodes a good body
 * before printing it, while ProcessErrorCodes handles the other statuses. The error record is
 * filled by a SAX reader whose nesting depth and current field decide, value by value, what is
 * stored, ignored or refused. No state outlives a call.
 */
#include "platform/requests.hpp"

#include <limits>
#include <optional>

#include "config/config_manager.hpp"
#include "dispatch/errors.hpp"
#include "logging/logger.hpp"
#include "logging/outcome.hpp"
#include "util/format.hpp"
#include "util/json_reindent.hpp"
#include "util/json_writer.hpp"

namespace zarn::platform {
namespace {

enum class Field { None, Code, Message, Description };

Field fieldOf(std::string_view key) {
  if (SameMemberName(key, "errorcode")) return Field::Code;
  if (SameMemberName(key, "message")) return Field::Message;
  if (SameMemberName(key, "description")) return Field::Description;
  return Field::None;
}

// Reads the record member by member, so that the letter case and the kind of each member are
// seen as the device wrote them; members in document order, a later one overriding.
class ErrorReplyReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  HttpResponse record;
  std::string error;

  // Null is accepted at every depth and changes nothing, so a bare null leaves the record empty
  // and a null member keeps the value an earlier duplicate set.
  bool null() override { return true; }
  bool boolean(bool) override { return other("bool"); }
  bool number_integer(number_integer_t v) override {
    if (depth_ == 1 && field_ == Field::Code) {
      record.Code = v;
      return true;
    }
    return other("number");
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (depth_ == 1 && field_ == Field::Code) {
      // The parser reports non-negative integers here and negative ones in number_integer.
      // 9223372036854775807 still fits; one more would not survive the cast, so it is refused.
      if (v > static_cast<number_unsigned_t>(std::numeric_limits<int64_t>::max())) {
        return fail("json: cannot unmarshal number " + std::to_string(v) + " into a 64-bit integer");
      }
      record.Code = static_cast<int64_t>(v);
      return true;
    }
    return other("number");
  }
  // An integer too large for 64 bits also arrives here, because the parser falls back to a double;
  // the source text keeps its digits exact in the error.
  bool number_float(number_float_t, const string_t& text) override { return other("number " + text); }
  bool string(string_t& v) override {
    if (depth_ == 1 && field_ == Field::Message) {
      record.Message = v;
      return true;
    }
    if (depth_ == 1 && field_ == Field::Description) {
      record.Description = v;
      return true;
    }
    return other("string");
  }
  bool binary(binary_t&) override { return other("binary"); }
  bool start_object(std::size_t) override {
    if (depth_ == 1 && field_ != Field::None) return other("object");
    ++depth_;
    return true;
  }
  bool key(string_t& k) override {
    // Keys of nested objects leave the field alone: in {"details":{"message":"x"},"message":"y"}
    // the inner text is met at depth 2 and ignored, and Message becomes y.
    if (depth_ == 1) field_ = fieldOf(k);
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    // Unlike start_object, this refuses depth 0 as well, since a reply may be an object but not a
    // list.
    if (depth_ == 0 || (depth_ == 1 && field_ != Field::None)) return other("array");
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    return fail(ex.what());
  }

 private:
  // A value that fills no field: wrong at the top and for a known member, ignored elsewhere.
  bool other(const std::string& kind) {
    if (depth_ == 0) return fail("json: cannot unmarshal " + kind + " into the error reply");
    if (depth_ == 1 && field_ != Field::None) return fail("json: cannot unmarshal " + kind + " into a member");
    return true;
  }
  // Returning false stops the parser at once, so the first error is the one kept.
  bool fail(std::string text) {
    error = std::move(text);
    return false;
  }

  // Counts open objects and arrays together; 1 means directly inside the reply's own object.
  int depth_ = 0;
  Field field_ = Field::None;
};

}  // namespace

// Each round consumes one letter of field, while i skips the extra bytes of a multi-byte sign:
// "meſſage" has 9 bytes and still matches the 7 letters of "message".
bool SameMemberName(std::string_view member, std::string_view field) {
  size_t f = 0;
  for (size_t i = 0; i < member.size(); ++i, ++f) {
    if (f >= field.size()) return false;
    char want = field[f];
    if (member.compare(i, 2, "\xC5\xBF") == 0) {
      if (want != 's') return false;
      i += 1;
    } else if (member.compare(i, 3, "\xE2\x84\xAA") == 0) {
      if (want != 'k') return false;
      i += 2;
    } else {
      char c = member[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != want) return false;
    }
  }
  // A mere prefix fails here: "mess" ends with f at 4 of 7.
  return f == field.size();
}

util::Result<Reply> Send(const session::DeviceSession& session, const net::Request& request) {
  net::Request req = request;
  // The head is kept as it comes, so that a body that breaks off after it is told apart from a
  // reply that never came.
  std::optional<net::Response> head;
  // The caller's own chooser still decides the sink. The lambda writes to the local head by
  // reference, so req must not be used beyond this call.
  req.chooseSink = [&head, own = request.chooseSink](const net::Response& h) -> util::Result<net::BodySink> {
    head = h;
    if (own) return own(h);
    return net::BodySink{};
  };
  auto resp = session.Send(req);
  Reply out;
  if (!resp) {
    // The head is also absent when the session refused the path and sent nothing.
    if (!head || head->status == 200) return logging::FailUnexpected(resp.error());
    static_cast<net::Response&>(out) = std::move(*head);
    out.body.clear();
    out.bodyError = resp.error();
    return out;
  }
  static_cast<net::Response&>(out) = std::move(*resp);
  return out;
}

util::Result<Reply> Get(const config::ConfigManager& cfg, const session::DevicePath& endpoint) {
  // The session copies URL, prefix and token, so building it per call uses what the profile holds
  // now.
  auto session = session::DeviceSession::FromProfile(cfg);
  return Send(session, session.NewRequest("GET", endpoint));
}

util::Result<HttpResponse> DecodeHttpResponse(std::string_view body) {
  ErrorReplyReader reader;
  if (!nlohmann::json::sax_parse(util::ValidUtf8(body), &reader)) {
    return util::Error::New(reader.error.empty() ? "invalid JSON" : reader.error);
  }
  return reader.record;
}

util::Error ProcessErrorCodes(const Reply& reply) {
  // Must come first: Send empties the body in this case, and decoding that would end in a plain
  // error without text.
  if (reply.bodyError) {
    util::Error refused = logging::Refuse(util::Sprintln(reply.bodyError.Text()));
    logging::Log().Debugln("Malformed HTTP response from server");
    return refused;
  }
  auto decoded = DecodeHttpResponse(reply.body);
  // Decoding precedes the status check, so a 401 carrying an HTML page returns the page as its
  // error and triggers no token refresh.
  if (!decoded) {
    logging::Log().Debugln("Cannot unmarshal response from server to JSON. Malformed response.");
    return util::Error::New(reply.body);
  }
  switch (reply.status) {
    case 401:
      return dispatch::NewAuthenticationError();
    case 400:
    case 404:
    case 500:
      logging::Log().Debugln("Server returned " + std::to_string(reply.status) + ". Error: ", decoded->Description);
      break;
    default:
      logging::Log().Debugln("Server returned ", static_cast<int64_t>(reply.status));
      logging::Log().Debugln("Error - ", decoded->Description);
      break;
  }
  return logging::Refuse<session::RequestRefused>("Server returned " + std::to_string(reply.status),
                                                  logging::ShownAs::Elsewhere);
}

util::Result<std::string> IndentedForm(const nlohmann::json& value) {
  auto text = util::MarshalJsonIndent(value, "", " ");
  if (!text) return logging::FailUnexpected(text.error());
  return std::move(*text);
}

util::Result<nlohmann::json> DecodeReplyValue(std::string_view body) {
  auto value = util::DecodeJsonValue(body);
  if (!value) return logging::FailUnexpected(value.error());
  return std::move(*value);
}

util::Error PrintIndented(std::string_view banner, std::string_view body) {
  auto value = DecodeReplyValue(body);
  // Both helpers have already passed their errors through FailUnexpected, so these are returned as
  // they are; printing waits until both steps have succeeded.
  if (!value) return value.error();
  auto text = IndentedForm(*value);
  if (!text) return text.error();
  util::Print(std::string(banner) + "\n" + *text);
  return {};
}

}  // namespace zarn::platform

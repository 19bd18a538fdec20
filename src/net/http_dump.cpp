/*
 * Renders a request as the text of the debug dump, with secrets masked, and keeps the process-wide
 * switch for that dump. DumpRequest builds the request line and headers, then takes the body text,
 * implied type and length from dumpBody, which picks a rendering by the kind of body. Masking by
 * name in headers, queries and JSON rests on IsSecretName, so a word added there takes effect in
 * all three. The length of an in-memory body or form is that of the real data, so it can differ
 * from the masked text shown.
 */
#include "net/http_client.hpp"

#include <algorithm>
#include <atomic>
#include <string>

#include <nlohmann/json.hpp>

#include "net/http_internal.hpp"
#include "util/json_writer.hpp"

namespace zarn::net {
namespace {

using http_internal::MASK;

// Atomic, so one thread can set the switch while others read it without a lock.
std::atomic<bool> g_debugDump{false};

// Control bytes other than line feed, carriage return and tab mark data as binary; bytes from 0x80
// up do not, so UTF-8 still counts as text.
bool looksBinary(std::string_view data) {
  for (unsigned char c : data) {
    if (c < 0x20 && c != '\n' && c != '\r' && c != '\t') return true;
  }
  return false;
}

// A JSON body by its type or by its first character.
bool looksLikeJson(std::string_view body, const std::string& lowerType) {
  if (lowerType.find("json") != std::string::npos) return true;
  size_t first = body.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && (body[first] == '{' || body[first] == '[');
}

// Edits in place and recurses once per level, so the caller has to bound the nesting first, as
// dumpBody does.
void maskJson(nlohmann::json& j) {
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (IsSecretName(it.key())) {
        // The whole value is replaced, even an object or array, so nothing below a secret name is
        // shown.
        it.value() = MASK;
      } else {
        maskJson(it.value());
      }
    }
  } else if (j.is_array()) {
    for (auto& e : j) maskJson(e);
  }
}

}  // namespace

namespace http_internal {

// Masks "name=value" members of a query or form text whose name is secret.
std::string maskQuery(std::string_view query) {
  std::string out;
  size_t start = 0;
  // The "<=" lets a trailing "&" yield one last empty member, so "a=1&" comes back unchanged.
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view member = query.substr(start, end - start);
    size_t eq = member.find('=');
    std::string_view name = member.substr(0, eq);
    if (start > 0) out += '&';
    if (eq != std::string_view::npos && IsSecretName(name)) {
      out += std::string(name) + "=" + MASK;
    } else {
      out += std::string(member);
    }
    start = end + 1;
  }
  return out;
}

// Masks the text between "?" and a following "#": "/p?token=x&a=1#f" hands "token=x&a=1" to
// maskQuery and keeps "#f" at the end.
std::string maskUrl(const std::string& url) {
  size_t q = url.find('?');
  if (q == std::string::npos) return url;
  size_t hash = url.find('#', q);
  std::string query = url.substr(q + 1, hash == std::string::npos ? std::string::npos : hash - q - 1);
  return url.substr(0, q + 1) + maskQuery(query) + (hash == std::string::npos ? "" : url.substr(hash));
}

}  // namespace http_internal

using namespace http_internal;

// Compares letters and digits alone, in lower case: "X-Api-Key" becomes "xapikey" and matches
// "apikey". The listed words match anywhere in the name, but a bare "key" counts just at the end,
// so "sshKey" is secret and "keyboard" is not.
bool IsSecretName(std::string_view name) {
  std::string n;
  for (unsigned char c : name) {
    if (std::isalnum(c)) n += static_cast<char>(std::tolower(c));
  }
  for (const char* word : {"password", "passwd", "pwd", "secret", "token", "authorization", "credential", "cookie",
                           "apikey", "privatekey"}) {
    if (n.find(word) != std::string::npos) return true;
  }
  return n.size() >= 3 && n.compare(n.size() - 3, 3, "key") == 0;
}

void SetDebugDump(bool on) { g_debugDump = on; }
bool DebugDump() { return g_debugDump; }

namespace {

// What the dump shows of a body: its text with secrets masked, the type that a form or multipart
// body implies, and the length sent.
struct DumpedBody {
  std::string text;
  std::string contentType;
  uint64_t length = 0;
};

DumpedBody dumpBody(const Request& req) {
  DumpedBody d;
  if (req.body) {
    d.length = req.body->size();
    std::string type = lower(req.headers.empty() ? "" : [&] {
      for (const auto& [n, v] : req.headers) {
        if (iequals(n, "Content-Type")) return v;
      }
      return std::string();
    }());
    // The masking and the encoder recurse once per level: a body nested many thousands deep
    // would overflow the stack, and is not shown.
    constexpr size_t MAX_SHOWN_DEPTH = 512;
    // With exceptions off, bad input gives a discarded value, which the branches below test. A
    // dumpBody is shown as given, so nothing is parsed then.
    auto json = req.dumpBody ? nlohmann::json() : nlohmann::json::parse(*req.body, nullptr, false);
    if (req.dumpBody) {
      d.text = *req.dumpBody;
    } else if (!json.is_discarded() && json.is_structured() && util::JsonNestsDeeperThan(json, MAX_SHOWN_DEPTH)) {
      d.text = "[" + std::to_string(req.body->size()) + " bytes of JSON nested too deeply to show]";
    } else if (!json.is_discarded() && (json.is_object() || json.is_array())) {
      maskJson(json);
      d.text = json.dump();
    } else if (json.is_discarded() && looksLikeJson(*req.body, type)) {
      // Its fields cannot be found to mask them (a cut-off text, a byte that is not UTF-8).
      d.text = "[" + std::to_string(req.body->size()) + " bytes that do not parse as JSON]";
    } else if (type.find("x-www-form-urlencoded") != std::string::npos) {
      d.text = maskQuery(*req.body);
    } else if (looksBinary(*req.body)) {
      d.text = "[" + std::to_string(req.body->size()) + " bytes of binary data]";
    } else {
      // A JSON scalar such as 42 also ends here: it parses but has no member names to mask.
      d.text = *req.body;
    }
  } else if (!req.bodyFile.empty()) {
    auto size = fileSize(req.bodyFile);
    d.length = size ? *size : 0;
    d.text = "[" + std::to_string(d.length) + " bytes from a file]";
  } else if (req.form) {
    d.contentType = "application/x-www-form-urlencoded";
    // Encoded separately from the shown text, because masking changes the length.
    d.length = encodeForm(*req.form, false).size();
    d.text = encodeForm(*req.form, true);
  } else if (req.multipart) {
    d.contentType = "multipart/form-data";
    for (const auto& part : *req.multipart) {
      d.text += "--\r\nContent-Disposition: form-data; name=\"" + part.name + "\"";
      bool isFile = !part.fileName.empty() || !part.filePath.empty();
      if (isFile) d.text += "; filename=\"" + part.fileName + "\"";
      d.text += "\r\n\r\n";
      // Tested before the file branches, so a secret part does not even show its size.
      if (part.secret || IsSecretName(part.name)) {
        d.text += MASK;
      } else if (!part.filePath.empty()) {
        auto size = fileSize(part.filePath);
        d.text += "[" + std::to_string(size ? *size : 0) + " bytes from a file]";
      } else if (isFile || looksBinary(part.value)) {
        d.text += "[" + std::to_string(part.value.size()) + " bytes]";
      } else {
        d.text += part.value;
      }
      d.text += "\r\n";
    }
    d.text += "--\r\n";
  }
  return d;
}

}  // namespace

std::string DumpRequest(const Request& req) {
  std::string method = req.method.empty() ? "GET" : req.method;
  std::string target = req.url;
  std::string host;
  // If the URL does not parse, it is shown whole as the target and Host stays empty; its query is
  // still masked below.
  if (auto url = parseUrl(req.url)) {
    target = url->pathAndQuery.empty() ? "/" : url->pathAndQuery;
    // A colon in the host means an IPv6 address, which needs brackets to set it apart from the
    // port: "::1" with https and 8443 gives "[::1]:8443".
    host = url->host.find(':') != std::string::npos ? "[" + url->host + "]" : url->host;
    bool defaultPort = (url->scheme == "https" && url->port == 443) || (url->scheme == "http" && url->port == 80);
    if (!defaultPort && url->port) host += ":" + std::to_string(url->port);
  }
  if (size_t q = target.find('?'); q != std::string::npos) {
    target = target.substr(0, q + 1) + maskQuery(target.substr(q + 1));
  }
  std::string out = method + " " + target + " HTTP/1.1\r\n";
  out += "Host: " + host + "\r\n";
  for (const auto& [name, value] : req.headers) {
    out += name + ": " + (IsSecretName(name) ? std::string(MASK) : value) + "\r\n";
  }
  if (req.basicAuth) out += std::string("Authorization: ") + MASK + "\r\n";

  DumpedBody d = dumpBody(req);
  if (!d.contentType.empty() && !hasHeader(req.headers, "Content-Type")) {
    out += "Content-Type: " + d.contentType + "\r\n";
  }
  std::string upper = lower(method);
  if (req.body || !req.bodyFile.empty() || req.form || upper == "post" || upper == "put" || upper == "patch") {
    // A POST without a body shows length 0, a GET without one shows no length. Multipart is left
    // out because dumpBody computes no length for it.
    if (!req.multipart) out += "Content-Length: " + std::to_string(d.length) + "\r\n";
  }
  out += "\r\n" + d.text;
  return out;
}

}  // namespace zarn::net

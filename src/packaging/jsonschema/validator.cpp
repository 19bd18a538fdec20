/*
 * Compiles a JSON Schema draft-04 document once and then checks values against it, listing the
 * violations instead of stopping at the first. Compile copies the document and walks its schemas,
 * which records ids, compiles patterns and refuses malformed keywords; then it resolves the queued
 * references to pointers. Validate starts a Run that descends through value and schema together
 * and uses those pointers and patterns. The run reads keywords without testing their types again,
 * so it depends on the walk having done so. Limits on depth and work can stop a run, and Validate
 * then returns an error in place of the list.
 */
#include "packaging/jsonschema/validator.hpp"

#include <cmath>
#include <cstdint>
#include <iterator>
#include <unordered_map>
#include <utility>

#include <re2/re2.h>

#include "packaging/jsonschema/metaschema.hpp"
#include "util/json_writer.hpp"

namespace zarn::packaging::jsonschema {

using nlohmann::json;

namespace {

// Deep enough for any real schema; a deeper walk means references that loop on one value.
constexpr int MAX_DEPTH = 512;
// The work of one run, in schema checks and in the nodes of the values its errors copy. Without
// a bound, references that fan out at every level take time exponential in the schema's size,
// and each error copies its value. A descriptor takes some thousands.
constexpr size_t MAX_WORK = size_t(1) << 22;

// Writes the text as a JSON string for messages. By default dump throws on invalid UTF-8; the
// replace handler substitutes the bad bytes instead.
std::string quoteText(const std::string& s) { return json(s).dump(-1, ' ', false, json::error_handler_t::replace); }

std::string compact(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

// A float is reported as "number" even when it is whole, such as 1.0, which agrees with hasType.
std::string typeName(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer";
    case json::value_t::number_float:
      return "number";
    case json::value_t::string:
      return "string";
    case json::value_t::array:
      return "array";
    case json::value_t::object:
      return "object";
    default:
      return "value";
  }
}

// Integers satisfy "number" too, but a float such as 1.0 does not satisfy "integer". An unknown
// name matches nothing.
bool hasType(const json& v, const std::string& type) {
  if (type == "null") return v.is_null();
  if (type == "boolean") return v.is_boolean();
  if (type == "integer") return v.is_number_integer();
  if (type == "number") return v.is_number();
  if (type == "string") return v.is_string();
  if (type == "array") return v.is_array();
  if (type == "object") return v.is_object();
  return false;
}

// Must accept the same names as hasType: one accepted only here would compile and then match no
// value.
bool isSimpleType(const std::string& t) {
  return t == "null" || t == "boolean" || t == "integer" || t == "number" || t == "string" || t == "array" ||
         t == "object";
}

// Code points, not bytes: continuation bytes do not start a character.
size_t codePoints(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) {
    // Continuation bytes have the form 10xxxxxx. "é" is stored as C3 A9 and counts 1: C3 masks to
    // C0, A9 to 80.
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

// -1, 0, 1 for a < b, a == b, a > b; exact for integers of either sign.
int compareNumbers(const json& a, const json& b) {
  // Doubles hold integers exactly only up to 2^53, so two integers are never compared as doubles.
  if (a.is_number_integer() && b.is_number_integer()) {
    if (a.is_number_unsigned() && b.is_number_unsigned()) {
      auto x = a.get<uint64_t>(), y = b.get<uint64_t>();
      return x < y ? -1 : x > y ? 1 : 0;
    }
    // A value above INT64_MAX exceeds anything the signed side can hold. After these two lines
    // both values fit int64_t, so the conversions below lose nothing.
    if (a.is_number_unsigned() && a.get<uint64_t>() > uint64_t(INT64_MAX)) return 1;
    if (b.is_number_unsigned() && b.get<uint64_t>() > uint64_t(INT64_MAX)) return -1;
    auto x = a.get<int64_t>(), y = b.get<int64_t>();
    return x < y ? -1 : x > y ? 1 : 0;
  }
  double x = a.get<double>(), y = b.get<double>();
  return x < y ? -1 : x > y ? 1 : 0;
}

// Two signed integers use the exact remainder; other pairs divide as doubles and ask whether the
// quotient is nearly whole. 0.07 by 0.01 gives about 7.000000000000001, within the allowed 7e-9,
// and passes; 0.075 by 0.01 gives about 7.5 and fails.
bool isMultipleOf(const json& v, const json& divisor) {
  if (v.is_number_integer() && divisor.is_number_integer() && !v.is_number_unsigned() &&
      !divisor.is_number_unsigned()) {
    auto d = divisor.get<int64_t>();
    return d != 0 && v.get<int64_t>() % d == 0;
  }
  double q = v.get<double>() / divisor.get<double>();
  if (!std::isfinite(q)) return false;
  // Decimal divisors such as 0.01 are not exact in binary; allow rounding noise.
  return std::fabs(q - std::nearbyint(q)) <= 1e-9 * std::max(1.0, std::fabs(q));
}

// A whole float counts, so a schema may write 2.0 for a length; 2.5 and -1 are refused.
bool isNonNegativeInteger(const json& v) {
  if (v.is_number_unsigned()) return true;
  if (v.is_number_integer()) return v.get<int64_t>() >= 0;
  if (v.is_number_float()) {
    double d = v.get<double>();
    return d >= 0 && std::nearbyint(d) == d;
  }
  return false;
}

// Only for values that isNonNegativeInteger accepted; a negative integer would wrap to a huge
// count.
uint64_t asCount(const json& v) { return v.is_number_float() ? uint64_t(v.get<double>()) : v.get<uint64_t>(); }

// Counts the value and all values nested in it, which is what add charges for a copy: {"a": [1,
// 2]} counts 4. The explicit stack keeps deep nesting off the call stack.
size_t nodeCount(const json& v) {
  size_t n = 0;
  std::vector<const json*> pending{&v};
  while (!pending.empty()) {
    const json* node = pending.back();
    pending.pop_back();
    ++n;
    if (node->is_structured()) {
      for (const auto& sub : *node) pending.push_back(&sub);
    }
  }
  return n;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns "%7B" into "{" (7 * 16 + 11 = 123). A percent sign without two hex digits after it is kept
// as it stands.
std::string percentDecode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int h = hexValue(s[i + 1]), l = hexValue(s[i + 2]);
      if (h >= 0 && l >= 0) {
        out += char(h * 16 + l);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// A scheme starts with a letter and runs to the first ":". "urn:x" has one; ":x", "1a:b" and
// "a/b:c" do not.
bool hasScheme(const std::string& uri) {
  for (size_t i = 0; i < uri.size(); ++i) {
    char c = uri[i];
    if (c == ':') return i > 0;
    bool ok = std::isalpha(static_cast<unsigned char>(c)) ||
              (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'));
    if (!ok) return false;
  }
  return false;
}

std::string withoutFragment(const std::string& uri) {
  auto hash = uri.find('#');
  return hash == std::string::npos ? uri : uri.substr(0, hash);
}

// Reference resolution of RFC 3986, enough for schema ids: absolute, network-path, absolute-path,
// fragment-only and relative-path references.
std::string resolveUri(const std::string& base, const std::string& ref) {
  if (ref.empty()) return withoutFragment(base);
  if (hasScheme(ref) || base.empty()) return ref;
  std::string b = withoutFragment(base);
  if (ref[0] == '#') return b + ref;
  // For a base without a scheme this is npos, and schemeEnd + 1 wraps to 0. With base "a/b.json"
  // and ref "c.json", authorityEnd becomes 0, the last slash is at 1 and the result is "a/c.json".
  auto schemeEnd = b.find(':');
  if (ref.rfind("//", 0) == 0) return b.substr(0, schemeEnd + 1) + ref;
  size_t authorityEnd = b.size();
  if (b.compare(schemeEnd + 1, 2, "//") == 0) {
    authorityEnd = b.find('/', schemeEnd + 3);
    if (authorityEnd == std::string::npos) authorityEnd = b.size();
  } else {
    authorityEnd = schemeEnd + 1;
  }
  if (ref[0] == '/') return b.substr(0, authorityEnd) + ref;
  auto lastSlash = b.rfind('/');
  if (lastSlash == std::string::npos || lastSlash < authorityEnd) return b.substr(0, authorityEnd) + "/" + ref;
  return b.substr(0, lastSlash + 1) + ref;
}

}  // namespace

// Array items appear by index: item 0 of member "ports" gives "(root).ports.0".
std::string SchemaError::Context() const {
  std::string out = "(root)";
  for (const auto& p : path) out += "." + p;
  return out;
}

// The member at fault if one is set, else the path without its root. 7 is the length of "(root).";
// for the root itself Context has 6 characters and is returned whole.
std::string SchemaError::Field() const {
  if (!member.empty()) return member;
  std::string ctx = Context();
  return ctx.size() > 7 ? ctx.substr(7) : ctx;
}

std::string SchemaError::Text() const { return Field() + ": " + description; }

// What Compile builds and a Run reads. The maps hold addresses of nodes inside document and
// metaschema, so neither may be changed or replaced once the walk has begun.
struct Schema::Impl {
  json document;
  json metaschema;
  std::unordered_map<std::string, const json*> ids;     // absolute uri without "#" -> schema
  std::unordered_map<const json*, std::string> walked;  // schema -> its base uri
  std::unordered_map<const json*, const json*> refs;    // "$ref" holder -> target
  // Keyed by the pattern's text, so a pattern used in several places is compiled once.
  std::unordered_map<std::string, std::unique_ptr<RE2>> patterns;
  // Schemas that hold a "$ref", each with the base uri to resolve it against. Filled by _register
  // and drained by Compile.
  std::vector<std::pair<const json*, std::string>> pendingRefs;

  util::Error walk(const json& node, const std::string& base);
  util::Result<std::string> _register(const json& node, const std::string& base);
  util::Error _checkKeywords(const json& node);
  util::Error _walkSubschemas(const json& node, const std::string& own);
  util::Error walkSchemas(const json& holder, const char* keyword, const std::string& base);
  util::Error compilePattern(const std::string& pattern);
  util::Result<const json*> resolve(const std::string& base, const std::string& ref);
  // Throws for a text that was not compiled, so each walked schema must have passed _checkKeywords
  // first.
  const RE2& pattern(const std::string& p) const { return *patterns.at(p); }
};

// RE2 has no backreferences or lookaround, so a pattern that uses them is refused here, before a
// value is checked. Logging is off because the error goes back to the caller.
util::Error Schema::Impl::compilePattern(const std::string& p) {
  if (patterns.count(p)) return {};
  RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_unique<RE2>(p, opts);
  if (!re->ok()) return util::Error::New("invalid pattern " + quoteText(p) + ": " + re->error());
  patterns.emplace(p, std::move(re));
  return {};
}

// For keywords that map names to schemas. The map itself is not a schema, so a member called "id"
// or "$ref" in it is a name and not a keyword.
util::Error Schema::Impl::walkSchemas(const json& holder, const char* keyword, const std::string& base) {
  auto it = holder.find(keyword);
  if (it == holder.end()) return {};
  if (!it->is_object()) return util::Error::New(std::string("\"") + keyword + "\" must be an object");
  for (const auto& [name, sub] : it->items()) {
    if (auto err = walk(sub, base)) return err;
  }
  return {};
}

// Records the schema as walked and its id and "$ref" where it has them; returns the base of its
// subschemas.
util::Result<std::string> Schema::Impl::_register(const json& node, const std::string& base) {
  std::string own = base;
  auto ref = node.find("$ref");
  if (ref != node.end()) {
    if (!ref->is_string()) return util::Error::New("\"$ref\" must be a string");
    // The target may lie further on, or under an id not yet recorded, so resolving waits until the
    // document is walked.
    pendingRefs.emplace_back(&node, base);
  }
  auto id = node.find("id");
  // An id beside "$ref" does not move the reference's base.
  if (id != node.end() && id->is_string() && ref == node.end()) {
    own = resolveUri(base, id->get<std::string>());
    auto hash = own.find('#');
    // An id with no fragment, or an empty one, becomes the base for the subschemas. One like
    // "#part" names this schema only: it is stored with its fragment, and the base is the uri
    // before the "#".
    if (hash == std::string::npos || hash + 1 == own.size()) {
      own = withoutFragment(own);
      // emplace keeps the first schema stored under a uri, so a later duplicate does not replace
      // it.
      ids.emplace(own, &node);
    } else {
      ids.emplace(own, &node);
      own = own.substr(0, hash);
    }
  }
  walked.emplace(&node, own);
  return own;
}

// The keywords' own forms; patterns are compiled here, once.
util::Error Schema::Impl::_checkKeywords(const json& node) {
  if (auto t = node.find("type"); t != node.end()) {
    // A single name or a list. One unknown entry spoils the list: ["string", "text"] is refused.
    bool ok = t->is_string() ? isSimpleType(t->get<std::string>()) : t->is_array();
    if (t->is_array()) {
      for (const auto& e : *t) ok = ok && e.is_string() && isSimpleType(e.get<std::string>());
    }
    if (!ok) return util::Error::New("\"type\" must name JSON types, found " + compact(*t));
  }
  if (auto e = node.find("enum"); e != node.end() && !e->is_array()) {
    return util::Error::New("\"enum\" must be an array");
  }
  if (auto r = node.find("required"); r != node.end()) {
    bool ok = r->is_array();
    if (ok) {
      for (const auto& e : *r) ok = ok && e.is_string();
    }
    if (!ok) return util::Error::New("\"required\" must be an array of texts");
  }
  // The run passes these to asCount untested, so other forms have to stop here.
  for (const char* k : {"minLength", "maxLength", "minItems", "maxItems", "minProperties", "maxProperties"}) {
    if (auto v = node.find(k); v != node.end() && !isNonNegativeInteger(*v)) {
      return util::Error::New(std::string("\"") + k + "\" must be a non-negative integer");
    }
  }
  for (const char* k : {"minimum", "maximum"}) {
    if (auto v = node.find(k); v != node.end() && !v->is_number()) {
      return util::Error::New(std::string("\"") + k + "\" must be a number");
    }
  }
  // Draft-04 has the exclusive limits as booleans beside "minimum" and "maximum"; the numeric form
  // of later drafts is refused.
  for (const char* k : {"exclusiveMinimum", "exclusiveMaximum", "uniqueItems"}) {
    if (auto v = node.find(k); v != node.end() && !v->is_boolean()) {
      return util::Error::New(std::string("\"") + k + "\" must be a boolean");
    }
  }
  // isMultipleOf divides by this value, so 0 must not get through.
  if (auto m = node.find("multipleOf"); m != node.end() && (!m->is_number() || m->get<double>() <= 0)) {
    return util::Error::New("\"multipleOf\" must be a number above 0");
  }
  if (auto p = node.find("pattern"); p != node.end()) {
    if (!p->is_string()) return util::Error::New("\"pattern\" must be a string");
    if (auto err = compilePattern(p->get<std::string>())) return err;
  }
  // The member names are the patterns. If the value is not an object, walkSchemas reports it
  // later.
  if (auto pp = node.find("patternProperties"); pp != node.end() && pp->is_object()) {
    for (const auto& [p, sub] : pp->items()) {
      if (auto err = compilePattern(p)) return err;
    }
  }
  return {};
}

// Visits only the keywords that hold schemas. An object under "enum" or "default" is data, so an
// "id" or "$ref" in it has no effect unless a reference points there.
util::Error Schema::Impl::_walkSubschemas(const json& node, const std::string& own) {
  for (const char* k : {"properties", "patternProperties", "definitions"}) {
    if (auto err = walkSchemas(node, k, own)) return err;
  }
  for (const char* k : {"additionalProperties", "additionalItems"}) {
    auto v = node.find(k);
    if (v == node.end()) continue;
    if (v->is_object()) {
      if (auto err = walk(*v, own)) return err;
    } else if (!v->is_boolean()) {
      return util::Error::New(std::string("\"") + k + "\" must be a boolean or a schema");
    }
  }
  if (auto items = node.find("items"); items != node.end()) {
    if (items->is_array()) {
      for (const auto& sub : *items) {
        if (auto err = walk(sub, own)) return err;
      }
    } else if (auto err = walk(*items, own)) {
      return err;
    }
  }
  if (auto deps = node.find("dependencies"); deps != node.end()) {
    if (!deps->is_object()) return util::Error::New("\"dependencies\" must be an object");
    for (const auto& [name, dep] : deps->items()) {
      // A list names members that must also be present; anything else has to be a schema.
      if (dep.is_array()) {
        for (const auto& e : dep) {
          if (!e.is_string()) return util::Error::New("\"dependencies\" lists must hold texts");
        }
      } else if (auto err = walk(dep, own)) {
        return err;
      }
    }
  }
  for (const char* k : {"allOf", "anyOf", "oneOf"}) {
    auto v = node.find(k);
    if (v == node.end()) continue;
    // An empty "anyOf" or "oneOf" could match no value at all.
    if (!v->is_array() || v->empty()) return util::Error::New(std::string("\"") + k + "\" must be a non-empty array");
    for (const auto& sub : *v) {
      if (auto err = walk(sub, own)) return err;
    }
  }
  if (auto n = node.find("not"); n != node.end()) {
    if (auto err = walk(*n, own)) return err;
  }
  return {};
}

// Checks and records one schema, then those below it. _register comes first because it settles the
// base uri the subschemas inherit. The recursion is as deep as the document, which Compile bounds
// beforehand.
util::Error Schema::Impl::walk(const json& node, const std::string& base) {
  if (!node.is_object()) return util::Error::New("a schema must be an object, found " + compact(node));
  // A second visit would queue the same references again.
  if (walked.count(&node)) return {};
  auto own = _register(node, base);
  if (!own.ok()) return own.error();
  if (auto err = _checkKeywords(node)) return err;
  return _walkSubschemas(node, *own);
}

// The uri before the "#" picks a document from ids, and the fragment leads into it. A fragment
// starting with "/" is a JSON Pointer, an empty one means the whole document, and any other must
// have been declared as an id. Nothing is loaded from outside.
util::Result<const json*> Schema::Impl::resolve(const std::string& base, const std::string& ref) {
  std::string uri = resolveUri(base, ref);
  auto hash = uri.find('#');
  std::string doc = hash == std::string::npos ? uri : uri.substr(0, hash);
  std::string fragment = hash == std::string::npos ? "" : percentDecode(uri.substr(hash + 1));
  if (!fragment.empty() && fragment[0] != '/') {
    auto it = ids.find(uri);
    if (it == ids.end()) return util::Error::New("cannot resolve reference " + quoteText(ref));
    return it->second;
  }
  auto it = ids.find(doc);
  if (it == ids.end())
    return util::Error::New("cannot resolve reference " + quoteText(ref) + " (no document " + quoteText(doc) + ")");
  const json* target = it->second;
  // For "/definitions/a~1b" the next slash is at 12, giving "definitions"; pos 13 then gives
  // "a~1b", read as "a/b". pos may equal the size, so a pointer ending in "/" still yields its
  // last, empty token.
  size_t pos = 1;
  while (!fragment.empty() && pos <= fragment.size()) {
    size_t next = fragment.find('/', pos);
    if (next == std::string::npos) next = fragment.size();
    std::string token = fragment.substr(pos, next - pos);
    std::string unescaped;
    for (size_t i = 0; i < token.size(); ++i) {
      // A single pass from left to right: "~01" becomes "~1" and is not decoded again to "/".
      if (token[i] == '~' && i + 1 < token.size() && (token[i + 1] == '0' || token[i + 1] == '1')) {
        unescaped += token[i + 1] == '0' ? '~' : '/';
        ++i;
      } else {
        unescaped += token[i];
      }
    }
    if (target->is_object()) {
      auto m = target->find(unescaped);
      if (m == target->end()) return util::Error::New("cannot resolve reference " + quoteText(ref));
      target = &*m;
    } else if (target->is_array()) {
      size_t idx = 0;
      bool ok = !unescaped.empty();
      // One character that is no digit clears ok for good, and idx is then not used.
      for (char c : unescaped) {
        ok = ok && std::isdigit(static_cast<unsigned char>(c));
        idx = idx * 10 + size_t(c - '0');
      }
      if (!ok || idx >= target->size()) return util::Error::New("cannot resolve reference " + quoteText(ref));
      target = &(*target)[idx];
    } else {
      return util::Error::New("cannot resolve reference " + quoteText(ref));
    }
    pos = next + 1;
  }
  return target;
}

namespace {

// The state of one validation. Once tooDeep or tooLong is set it stays set and the errors are
// incomplete, so the caller has to test both before using them.
class Run {
 public:
  explicit Run(const Schema::Impl& s) : s_(s) {}
  bool tooDeep = false;
  bool tooLong = false;

  // Each test of a value against a schema passes through here, which is why depth and work are
  // counted here. A "$ref" or a combination takes a level just as a nested value does. The schema
  // {"$ref": "#"} would otherwise recurse without end; here it stops on entering level 513.
  void check(const json& v, const json& schema, std::vector<SchemaError>& out) {
    if (tooDeep || !spend(1)) return;
    if (++depth_ > MAX_DEPTH) {
      tooDeep = true;
      --depth_;
      return;
    }
    checkSchema(v, schema, out);
    --depth_;
  }

 private:
  const Schema::Impl& s_;
  // Names and indexes from the root to the current value. child maintains it and add copies it
  // into each error.
  std::vector<std::string> path_;
  int depth_ = 0;
  size_t work_ = 0;

  // Returns whether the run may go on. work_ never falls, so after the limit each further check
  // returns at once and the open loops run out quickly.
  bool spend(size_t work) {
    work_ += work;
    if (work_ > MAX_WORK) tooLong = true;
    return !tooLong;
  }

  // The copy of the value is paid for before it is made; past the limit no error is added. member
  // is set when the fault lies with a member of the value at path_, such as a missing one.
  void add(std::vector<SchemaError>& out, const char* keyword, std::string description, const json& value,
           std::string member = "") {
    if (!spend(nodeCount(value))) return;
    out.push_back(SchemaError{path_, std::move(member), keyword, std::move(description), value});
  }

  void child(const std::string& name, const json& v, const json& schema, std::vector<SchemaError>& out) {
    path_.push_back(name);
    check(v, schema, out);
    path_.pop_back();
  }

  // Tests a branch with a list of its own, so its errors stay out of the result. The clear also
  // makes errs usable again after checkCombinations has moved from it. Past a limit no errors are
  // added and the answer can be wrongly true; Validate then discards the whole result.
  bool valid(const json& v, const json& schema, std::vector<SchemaError>& errs) {
    errs.clear();
    check(v, schema, errs);
    return errs.empty();
  }

  void checkSchema(const json& v, const json& schema, std::vector<SchemaError>& out) {
    // In draft-04 a "$ref" stands for the whole schema, so keywords beside it are ignored. The
    // lookup goes by address: schema must be the node that was walked, never a copy.
    if (schema.contains("$ref")) {
      check(v, *s_.refs.at(&schema), out);
      return;
    }
    checkType(v, schema, out);
    if (auto e = schema.find("enum"); e != schema.end()) {
      bool found = false;
      // nlohmann compares numbers by value across storage kinds, so an option 1 also accepts 1.0.
      for (const auto& option : *e) found = found || option == v;
      if (!found) {
        std::string list;
        for (const auto& option : *e) list += (list.empty() ? "" : ", ") + compact(option);
        add(out, "enum", "must be one of " + list, v);
      }
    }
    // Keywords for another kind of value do not apply: "minLength" says nothing about a number. A
    // wrong type is reported by checkType alone.
    if (v.is_object()) checkObject(v, schema, out);
    if (v.is_array()) checkArray(v, schema, out);
    if (v.is_string()) checkString(v, schema, out);
    if (v.is_number()) checkNumber(v, schema, out);
    checkCombinations(v, schema, out);
  }

  void checkType(const json& v, const json& schema, std::vector<SchemaError>& out) {
    auto t = schema.find("type");
    if (t == schema.end()) return;
    std::vector<std::string> types;
    if (t->is_string()) {
      types.push_back(t->get<std::string>());
    } else {
      for (const auto& e : *t) types.push_back(e.get<std::string>());
    }
    for (const auto& type : types) {
      if (hasType(v, type)) return;
    }
    std::string expected;
    for (size_t i = 0; i < types.size(); ++i) {
      // Three types read as "array, object or string".
      expected += (i == 0 ? "" : i + 1 == types.size() ? " or " : ", ") + types[i];
    }
    add(out, "type", "expected " + expected + ", found " + typeName(v), v);
  }

  void checkObject(const json& v, const json& schema, std::vector<SchemaError>& out) {
    if (auto r = schema.find("required"); r != schema.end()) {
      for (const auto& name : *r) {
        if (!v.contains(name.get<std::string>())) {
          // A missing member has no value of its own, so the error carries the object, and the
          // name goes in as member for Field to show.
          add(out, "required", "member " + quoteText(name.get<std::string>()) + " is required", v,
              name.get<std::string>());
        }
      }
    }
    auto props = schema.find("properties");
    auto patternProps = schema.find("patternProperties");
    auto additional = schema.find("additionalProperties");
    // A member is checked against its "properties" entry and against each pattern that fits, so it
    // can collect errors from several schemas. With "a" listed and the pattern "^x-", "x-1" goes
    // to the pattern, and only "b" is left for "additionalProperties".
    for (const auto& [name, member] : v.items()) {
      bool matched = false;
      if (props != schema.end() && props->is_object()) {
        if (auto p = props->find(name); p != props->end()) {
          matched = true;
          child(name, member, *p, out);
        }
      }
      if (patternProps != schema.end() && patternProps->is_object()) {
        for (const auto& [pattern, sub] : patternProps->items()) {
          // The search is not anchored: the pattern "id" also fits the name "video".
          if (RE2::PartialMatch(name, s_.pattern(pattern))) {
            matched = true;
            child(name, member, sub, out);
          }
        }
      }
      if (matched || additional == schema.end()) continue;
      if (additional->is_boolean() && !additional->get<bool>()) {
        add(out, "additionalProperties", "member " + quoteText(name) + " is not allowed", member, name);
      } else if (additional->is_object()) {
        child(name, member, *additional, out);
      }
    }
    if (auto deps = schema.find("dependencies"); deps != schema.end()) {
      for (const auto& [name, dep] : deps->items()) {
        if (!v.contains(name)) continue;
        if (dep.is_array()) {
          for (const auto& needed : dep) {
            if (!v.contains(needed.get<std::string>())) {
              add(out, "dependencies",
                  "member " + quoteText(needed.get<std::string>()) + " is required when " + quoteText(name) +
                      " is present",
                  v, needed.get<std::string>());
            }
          }
        } else {
          // Such a schema applies to the whole object and not to the member that triggers it, so
          // path_ does not change.
          check(v, dep, out);
        }
      }
    }
    if (auto m = schema.find("minProperties"); m != schema.end() && v.size() < asCount(*m)) {
      add(out, "minProperties", "must have at least " + std::to_string(asCount(*m)) + " members", v);
    }
    if (auto m = schema.find("maxProperties"); m != schema.end() && v.size() > asCount(*m)) {
      add(out, "maxProperties", "must have at most " + std::to_string(asCount(*m)) + " members", v);
    }
  }

  void checkArray(const json& v, const json& schema, std::vector<SchemaError>& out) {
    if (auto items = schema.find("items"); items != schema.end()) {
      if (items->is_object()) {
        for (size_t i = 0; i < v.size(); ++i) child(std::to_string(i), v[i], *items, out);
      } else if (items->is_array()) {
        // A list of schemas goes by position. With 2 schemas and 4 items, items 0 and 1 use their
        // own, and items 2 and 3 fall to "additionalItems". Fewer items than schemas is no error
        // here.
        size_t listed = items->size();
        for (size_t i = 0; i < v.size() && i < listed; ++i) child(std::to_string(i), v[i], (*items)[i], out);
        auto additional = schema.find("additionalItems");
        if (additional != schema.end() && v.size() > listed) {
          if (additional->is_boolean() && !additional->get<bool>()) {
            // One error for the array, however many items are too many.
            add(out, "additionalItems", "must hold at most " + std::to_string(listed) + " items", v);
          } else if (additional->is_object()) {
            for (size_t i = listed; i < v.size(); ++i) child(std::to_string(i), v[i], *additional, out);
          }
        }
      }
    }
    if (auto m = schema.find("minItems"); m != schema.end() && v.size() < asCount(*m)) {
      add(out, "minItems", "must hold at least " + std::to_string(asCount(*m)) + " items", v);
    }
    if (auto m = schema.find("maxItems"); m != schema.end() && v.size() > asCount(*m)) {
      add(out, "maxItems", "must hold at most " + std::to_string(asCount(*m)) + " items", v);
    }
    if (auto u = schema.find("uniqueItems"); u != schema.end() && u->get<bool>()) {
      for (size_t i = 0; i < v.size(); ++i) {
        for (size_t j = i + 1; j < v.size(); ++j) {
          if (v[i] == v[j]) {
            add(out, "uniqueItems",
                "items must be unique, but items " + std::to_string(i) + " and " + std::to_string(j) + " are equal", v);
            // The first equal pair is enough; otherwise an array of equal items would add an
            // error, with a copy of the array, for each pair.
            return;
          }
        }
      }
    }
  }

  void checkString(const json& v, const json& schema, std::vector<SchemaError>& out) {
    const auto& s = v.get_ref<const std::string&>();
    if (auto m = schema.find("minLength"); m != schema.end() && codePoints(s) < asCount(*m)) {
      add(out, "minLength", "must be at least " + std::to_string(asCount(*m)) + " characters long", v);
    }
    if (auto m = schema.find("maxLength"); m != schema.end() && codePoints(s) > asCount(*m)) {
      add(out, "maxLength", "must be at most " + std::to_string(asCount(*m)) + " characters long", v);
    }
    if (auto p = schema.find("pattern"); p != schema.end()) {
      const auto& pattern = p->get_ref<const std::string&>();
      // Also an unanchored search: a pattern meant for the whole text needs "^" and "$".
      if (!RE2::PartialMatch(s, s_.pattern(pattern))) add(out, "pattern", "does not match the pattern " + pattern, v);
    }
  }

  void checkNumber(const json& v, const json& schema, std::vector<SchemaError>& out) {
    if (auto m = schema.find("minimum"); m != schema.end()) {
      // The flag matters only for equality. With "minimum" 5 and the value 5, c is 0, which passes
      // unless the flag is true.
      bool exclusive = schema.value("exclusiveMinimum", false);
      int c = compareNumbers(v, *m);
      if (c < 0 || (exclusive && c == 0)) {
        add(out, "minimum", std::string("must be ") + (exclusive ? "greater than " : "at least ") + compact(*m), v);
      }
    }
    if (auto m = schema.find("maximum"); m != schema.end()) {
      bool exclusive = schema.value("exclusiveMaximum", false);
      int c = compareNumbers(v, *m);
      if (c > 0 || (exclusive && c == 0)) {
        add(out, "maximum", std::string("must be ") + (exclusive ? "less than " : "at most ") + compact(*m), v);
      }
    }
    if (auto m = schema.find("multipleOf"); m != schema.end() && !isMultipleOf(v, *m)) {
      add(out, "multipleOf", "must be a multiple of " + compact(*m), v);
    }
  }

  void checkCombinations(const json& v, const json& schema, std::vector<SchemaError>& out) {
    // Each "allOf" branch must hold, so its errors go straight to out. For the other combinations
    // a failed branch may be fine, so they collect in errs first.
    if (auto all = schema.find("allOf"); all != schema.end()) {
      for (const auto& sub : *all) check(v, sub, out);
    }
    std::vector<SchemaError> errs;
    if (auto any = schema.find("anyOf"); any != schema.end()) {
      std::vector<SchemaError> closest;
      bool matched = false;
      for (const auto& sub : *any) {
        if (valid(v, sub, errs)) {
          matched = true;
          // One match settles "anyOf", while "oneOf" has to try each branch to count the matches.
          break;
        }
        // A failed branch has at least one error, so an empty closest means none is kept yet. On a
        // tie the earlier branch stays.
        if (closest.empty() || errs.size() < closest.size()) closest = std::move(errs);
      }
      if (!matched) {
        add(out, "anyOf", "must match at least one of the allowed forms", v);
        out.insert(out.end(), std::make_move_iterator(closest.begin()), std::make_move_iterator(closest.end()));
      }
    }
    if (auto one = schema.find("oneOf"); one != schema.end()) {
      std::vector<SchemaError> closest;
      size_t matches = 0;
      for (const auto& sub : *one) {
        if (valid(v, sub, errs)) {
          ++matches;
        } else if (closest.empty() || errs.size() < closest.size()) {
          closest = std::move(errs);
        }
      }
      if (matches == 0) {
        add(out, "oneOf", "must match exactly one of the allowed forms, but matches none", v);
        // The form with the fewest violations is most likely the one meant; say what it lacks.
        out.insert(out.end(), std::make_move_iterator(closest.begin()), std::make_move_iterator(closest.end()));
      } else if (matches > 1) {
        add(out, "oneOf", "must match exactly one of the allowed forms, but matches " + std::to_string(matches), v);
      }
    }
    // The errors in errs are dropped, since failing the excluded schema is the wanted outcome.
    if (auto no = schema.find("not"); no != schema.end() && valid(v, *no, errs)) {
      add(out, "not", "must not match the excluded form", v);
    }
  }
};

}  // namespace

Schema::Schema(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because Impl is complete only in this file, and deleting it needs the full type.
Schema::~Schema() = default;

// The order matters: the nesting test guards the recursive walk, and references are resolved only
// after both documents have recorded their ids. An error at any step drops the half-built Impl.
util::Result<std::shared_ptr<const Schema>> Schema::Compile(const json& document) {
  if (util::JsonNestsDeeperThan(document, MAX_DEPTH)) {
    return util::Error::New("the schema nests deeper than " + std::to_string(MAX_DEPTH) + " levels");
  }
  auto impl = std::make_unique<Impl>();
  // The walk records addresses inside this copy, so they hold as long as impl lives, whatever
  // happens to the caller's document.
  impl->document = document;
  impl->metaschema = json::parse(DRAFT4_METASCHEMA);
  std::string metaId(DRAFT4_METASCHEMA_ID);
  if (auto err = impl->walk(impl->metaschema, metaId)) return util::Error::New("meta-schema: " + err.Text());
  if (auto err = impl->walk(impl->document, "")) return err;
  // A document without an id has the base "", so "#/definitions/a" in it looks up this entry. It
  // has to exist before the loop below.
  impl->ids.emplace("", &impl->document);
  // Walking a reference's target may bring new references; the list grows while it is read.
  for (size_t i = 0; i < impl->pendingRefs.size(); ++i) {
    // A copy and not a reference, because walk may append to pendingRefs and move its elements.
    auto [holder, base] = impl->pendingRefs[i];
    auto target = impl->resolve(base, holder->at("$ref").get<std::string>());
    if (!target) return target.error();
    // A pointer such as "#/shared/port" can lead to a place the walk does not visit. The target is
    // walked now, so that its patterns are compiled and its own references queued.
    if (!impl->walked.count(*target)) {
      if (auto err = impl->walk(**target, withoutFragment(resolveUri(base, holder->at("$ref").get<std::string>())))) {
        return err;
      }
    }
    impl->refs[holder] = *target;
  }
  impl->pendingRefs.clear();
  return std::shared_ptr<const Schema>(new Schema(std::move(impl)));
}

// A parse failure comes back as an error and not as an exception.
util::Result<std::shared_ptr<const Schema>> Schema::CompileText(std::string_view text) {
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::exception& e) {
    return util::Error::New(std::string("schema is not valid JSON: ") + e.what());
  }
  return Compile(doc);
}

// A value that breaks the schema is still a success, with a list that is not empty; an error means
// the check could not be completed. The changing state is in Run, so the compiled schema stays as
// it was.
util::Result<std::vector<SchemaError>> Schema::Validate(const json& instance) const {
  // An error holds a copy of the value it concerns.
  if (util::JsonNestsDeeperThan(instance, MAX_DEPTH)) {
    return util::Error::New("the value nests deeper than " + std::to_string(MAX_DEPTH) + " levels");
  }
  Run run(*impl_);
  std::vector<SchemaError> errors;
  run.check(instance, impl_->document, errors);
  // A stopped run may have missed violations, so its list, even an empty one, is not returned.
  if (run.tooLong) {
    return util::Error::New("the schema takes more than " + std::to_string(MAX_WORK) + " steps to check the value");
  }
  if (run.tooDeep)
    return util::Error::New("schema references nest deeper than " + std::to_string(MAX_DEPTH) + " levels");
  return errors;
}

}  // namespace zarn::packaging::jsonschema

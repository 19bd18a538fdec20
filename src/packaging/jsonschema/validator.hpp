#pragma once
// A JSON Schema (draft-04) validator. Patterns run through RE2, so every check is linear in the
// input; each pattern is compiled once, when the schema is compiled. "$ref" resolves within the
// document (ids, "definitions", JSON pointers with ~0 ~1 and %-escapes) and to the draft-04
// meta-schema; no other remote document is fetched. "format" is not checked.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.hpp"

namespace zarn::packaging::jsonschema {

// One schema violation.
struct SchemaError {
  std::vector<std::string> path;  // member names and array indices from the root to the value
  std::string member;             // the member concerned when one is missing or not allowed
  std::string keyword;            // the schema keyword that failed ("required", "type", ...)
  std::string description;        // one line for a user, e.g. "expected string, found integer"
  nlohmann::json value;           // the offending value

  // "(root)" followed by "." and each path entry: "(root).app.resources.network.0".
  std::string Context() const;
  // The member when one is named, else the context without its "(root)." start.
  std::string Field() const;
  // Field(), ": " and the description.
  std::string Text() const;
};

class Schema {
 public:
  // Compiles a schema document: resolves every "$ref" and compiles every pattern. Fails on an
  // unresolvable reference, a bad pattern, a keyword of the wrong form or a document nested deeper
  // than the validator goes (512 levels).
  static util::Result<std::shared_ptr<const Schema>> Compile(const nlohmann::json& document);
  // The same from JSON text; a syntax error fails too.
  static util::Result<std::shared_ptr<const Schema>> CompileText(std::string_view text);

  // The violations of instance, in schema order (empty: valid). Fails only when the validator
  // cannot run, e.g. a schema whose references loop without consuming the instance, or an
  // instance nested deeper than 512 levels, or a run that would take more than some millions of steps
  // (references that fan out at every level).
  util::Result<std::vector<SchemaError>> Validate(const nlohmann::json& instance) const;

  ~Schema();
  struct Impl;

 private:
  explicit Schema(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zarn::packaging::jsonschema

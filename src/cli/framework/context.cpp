/*
 * Answers flag lookups from the text stored in a context's maps, converting it at each read.
 * lookup finds the text of a declared name; a missing name, or text that does not convert, gives
 * the type's zero value. The global lookups first climb the parent links to the topmost context.
 */
#include "cli/framework/command.hpp"
#include "cli/framework/flags.hpp"

namespace zarn::cli {
namespace {

const std::string* lookup(const Context& ctx, const std::string& name) {
  if (!ctx.declared.count(name)) return nullptr;
  auto it = ctx.values.find(name);
  return it == ctx.values.end() ? nullptr : &it->second;
}

const Context& root(const Context& ctx) {
  const Context* c = &ctx;
  while (c->parent != nullptr) c = c->parent;
  return *c;
}

}  // namespace

std::string Context::String(const std::string& name) const {
  const std::string* v = lookup(*this, name);
  return v ? *v : std::string();
}

bool Context::Bool(const std::string& name) const {
  const std::string* v = lookup(*this, name);
  return v ? ParseBool(*v).value_or(false) : false;
}

// Base 10 is enough for an integer flag, since ParseFlags stores "0x10" as "16"; a text flag
// holding "0x10" reads as 0 here.
int64_t Context::Int(const std::string& name) const {
  const std::string* v = lookup(*this, name);
  return v ? ParseDecimal(*v).value_or(0) : 0;
}

double Context::Float(const std::string& name) const {
  const std::string* v = lookup(*this, name);
  return v ? ParseReal(*v).value_or(0) : 0;
}

bool Context::IsSet(const std::string& name) const {
  auto it = set.find(name);
  return it != set.end() && it->second;
}

std::string Context::GlobalString(const std::string& name) const { return root(*this).String(name); }

bool Context::GlobalBool(const std::string& name) const { return root(*this).Bool(name); }

}  // namespace zarn::cli

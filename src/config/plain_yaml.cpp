#include "config/plain_yaml.hpp"

namespace zarn::config {

namespace {

using Kind = PlainYamlNode::Kind;

// Thrown inside the reader when the text leaves the subset; never escapes it.
struct Decline {};

[[noreturn]] void decline() { throw Decline{}; }

PlainYamlNode node(Kind kind) {
  PlainYamlNode n;
  n.kind = kind;
  return n;
}

// Configuration files nest a few levels. Each level is a call of the reader, and the full parser
// refuses a document some thousands of levels deep: a deeper one is left to it.
constexpr int MAX_NESTING = 64;

bool nullWord(std::string_view s) { return s == "~" || s == "null" || s == "Null" || s == "NULL"; }

// Characters that may not start a plain scalar here: YAML's indicators, and a few that are
// legal but rare enough to leave to the full parser.
bool badFirst(char c) { return std::string_view("-?:,[]{}#&*!|>'\"%@` ").find(c) != std::string_view::npos; }

bool hasDuplicate(const PlainYamlNode& map, const std::string& key) {
  for (const auto& [k, v] : map.entries) {
    if (k.scalar == key) return true;
  }
  return false;
}

class Reader {
 public:
  explicit Reader(std::string_view text) : t_(text) {}

  PlainYamlNode document() {
    for (char c : t_) {
      if (c != '\n' && (c < 0x20 || c > 0x7e)) decline();
    }
    skipBlankLines();
    if (atEnd()) return PlainYamlNode{};
    if (indentHere() != 0) decline();
    PlainYamlNode root = blockMap(0);
    skipBlankLines();
    if (!atEnd()) decline();
    return root;
  }

 private:
  bool atEnd() const { return p_ >= t_.size(); }
  char peek(size_t ahead = 0) const { return p_ + ahead < t_.size() ? t_[p_ + ahead] : '\n'; }
  bool endsToken(size_t ahead) const {
    return p_ + ahead >= t_.size() || t_[p_ + ahead] == ' ' || t_[p_ + ahead] == '\n';
  }

  int indentHere() const {
    size_t q = p_;
    while (q < t_.size() && t_[q] == ' ') ++q;
    return static_cast<int>(q - p_);
  }

  // Past lines that hold only blanks or a comment; stops at the start of the next line with content.
  void skipBlankLines() {
    while (!atEnd()) {
      size_t q = p_;
      while (q < t_.size() && t_[q] == ' ') ++q;
      if (q < t_.size() && t_[q] != '\n' && t_[q] != '#') return;
      while (q < t_.size() && t_[q] != '\n') ++q;
      p_ = q;
      if (!atEnd()) ++p_;
    }
  }

  // After a value: blanks, then a comment (only after a blank) or the line end.
  void endOfLine() {
    size_t start = p_;
    while (peek() == ' ' && !atEnd()) ++p_;
    if (!atEnd() && peek() == '#') {
      if (p_ == start) decline();
      while (!atEnd() && peek() != '\n') ++p_;
    }
    if (atEnd()) return;
    if (peek() != '\n') decline();
    ++p_;
  }

  PlainYamlNode blockMap(int indent) {
    Nesting level(depth_);
    PlainYamlNode map = node(Kind::Map);
    while (true) {
      skipBlankLines();
      if (atEnd()) break;
      const int here = indentHere();
      if (here < indent) break;
      if (here > indent) decline();
      p_ += static_cast<size_t>(here);
      if (here == 0 && (t_.substr(p_, 3) == "---" || t_.substr(p_, 3) == "...")) decline();
      PlainYamlNode key = blockKey();
      if (hasDuplicate(map, key.scalar)) decline();
      PlainYamlNode value = node(Kind::Null);
      size_t q = p_;
      while (q < t_.size() && t_[q] == ' ') ++q;
      if (q >= t_.size() || t_[q] == '\n' || t_[q] == '#') {
        endOfLine();
        skipBlankLines();
        if (!atEnd() && indentHere() > indent) value = blockMap(indentHere());
      } else {
        p_ = q;
        value = inlineValue(indent);
        endOfLine();
      }
      map.entries.emplace_back(std::move(key), std::move(value));
    }
    return map;
  }

  // A key and its colon, which a blank or the line end must follow.
  PlainYamlNode blockKey() {
    PlainYamlNode key = node(Kind::Scalar);
    if (peek() == '"' || peek() == '\'') {
      key.scalar = quoted();
      if (peek() != ':' || !endsToken(1)) decline();
    } else {
      if (badFirst(peek()) || peek() == '\n') decline();
      size_t start = p_;
      while (!atEnd() && !(peek() == ':' && endsToken(1))) {
        char c = peek();
        if (c == '\n' || c == ',' || c == '[' || c == ']' || c == '{' || c == '}' || c == '#') decline();
        ++p_;
      }
      if (atEnd()) decline();
      key.scalar.assign(t_.substr(start, p_ - start));
      if (key.scalar.back() == ' ' || nullWord(key.scalar)) decline();
    }
    ++p_;  // the colon
    return key;
  }

  // A value on its key's line: a flow mapping, a quoted or a plain scalar.
  PlainYamlNode inlineValue(int indent) {
    if (peek() == '{') return flowMap(indent);
    PlainYamlNode v = node(Kind::Scalar);
    if (peek() == '"' || peek() == '\'') {
      v.scalar = quoted();
      return v;
    }
    if (badFirst(peek())) decline();
    size_t start = p_;
    while (!atEnd() && peek() != '\n' && !(peek() == ' ' && peek(1) == '#')) {
      if (peek() == ':' && endsToken(1)) decline();
      ++p_;
    }
    std::string_view s = t_.substr(start, p_ - start);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    v.scalar.assign(s);
    if (nullWord(v.scalar)) v = node(Kind::Null);
    return v;
  }

  // Blanks and line ends inside a flow mapping; its lines must stay right of the key's.
  void flowSpace(int indent) {
    while (!atEnd()) {
      if (peek() == ' ') {
        ++p_;
      } else if (peek() == '\n') {
        ++p_;
        if (indentHere() <= indent) decline();
      } else {
        return;
      }
    }
  }

  PlainYamlNode flowMap(int indent) {
    Nesting level(depth_);
    PlainYamlNode map = node(Kind::Map);
    ++p_;  // the brace
    flowSpace(indent);
    if (peek() == '}') {
      ++p_;
      return map;
    }
    while (true) {
      if (atEnd()) decline();
      PlainYamlNode key = flowScalar();
      if (key.kind != Kind::Scalar || hasDuplicate(map, key.scalar)) decline();
      if (peek() != ':') decline();
      ++p_;
      if (!atEnd() && peek() != ' ' && peek() != '\n') decline();
      flowSpace(indent);
      PlainYamlNode value = node(Kind::Null);
      if (atEnd()) decline();
      if (peek() == '{') {
        value = flowMap(indent);
      } else if (peek() != ',' && peek() != '}') {
        value = flowScalar();
      }
      map.entries.emplace_back(std::move(key), std::move(value));
      flowSpace(indent);
      if (peek() == '}' && !atEnd()) {
        ++p_;
        return map;
      }
      if (peek() != ',' || atEnd()) decline();
      ++p_;
      flowSpace(indent);
      if (peek() == '}') decline();  // a trailing comma
    }
  }

  // A scalar inside a flow mapping; it ends at a colon, comma or brace.
  PlainYamlNode flowScalar() {
    PlainYamlNode v = node(Kind::Scalar);
    if (peek() == '"' || peek() == '\'') {
      v.scalar = quoted();
      return v;
    }
    if (badFirst(peek()) || peek() == '\n') decline();
    size_t start = p_;
    while (!atEnd()) {
      char c = peek();
      if (c == ',' || c == '}' || c == '\n') break;
      if (c == ':') {
        if (!endsToken(1)) decline();
        break;
      }
      // The full parser ends a flow text at a question mark too, and then fails on what follows.
      if (c == '[' || c == ']' || c == '{' || c == '#' || c == '?') decline();
      ++p_;
    }
    std::string_view s = t_.substr(start, p_ - start);
    if (!s.empty() && s.back() == ' ') decline();
    v.scalar.assign(s);
    if (nullWord(v.scalar)) v = node(Kind::Null);
    return v;
  }

  std::string quoted() {
    const char q = peek();
    ++p_;
    std::string out;
    while (true) {
      if (atEnd() || peek() == '\n') decline();
      char c = peek();
      ++p_;
      if (q == '\'') {
        if (c != '\'') {
          out += c;
        } else if (peek() == '\'' && !atEnd()) {
          out += '\'';
          ++p_;
        } else {
          return out;
        }
        continue;
      }
      if (c == '"') return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (atEnd()) decline();
      switch (peek()) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'n':
          out += '\n';
          break;
        case 't':
          out += '\t';
          break;
        case 'r':
          out += '\r';
          break;
        default:
          decline();
      }
      ++p_;
    }
  }

  // One open mapping for its lifetime.
  class Nesting {
   public:
    explicit Nesting(int& depth) : depth_(depth) {
      if (++depth_ > MAX_NESTING) decline();
    }
    ~Nesting() { --depth_; }
    Nesting(const Nesting&) = delete;
    Nesting& operator=(const Nesting&) = delete;

   private:
    int& depth_;
  };

  std::string_view t_;
  size_t p_ = 0;
  int depth_ = 0;
};

}  // namespace

std::optional<PlainYamlNode> ParsePlainYaml(std::string_view text) {
  try {
    return Reader(text).document();
  } catch (const Decline&) {
    return std::nullopt;
  }
}

}  // namespace zarn::config

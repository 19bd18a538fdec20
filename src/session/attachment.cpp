/*
 * Derives local file names from text a device sends and refuses those that do not fit the current
 * folder. AttachmentName and AttachmentFileName share one extraction of the "filename=" value and
 * the cut to its last component; only the latter then applies checks, while CheckPlainFileName
 * tests a finished name without changing it.
 */
#include "session/attachment.hpp"

#include <optional>

namespace zarn::session {

bool IsAttachment(std::string_view disposition) { return disposition.find("attachment") != std::string_view::npos; }

std::string FinalComponent(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

namespace {

constexpr std::string_view FILENAME_KEY = "filename=";

// The value after the first "filename=" up to the next ";", one pair of surrounding double
// quotes removed; none without "filename=".
std::optional<std::string_view> fileNameValue(std::string_view disposition) {
  size_t at = disposition.find(FILENAME_KEY);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view value = disposition.substr(at + FILENAME_KEY.size());
  value = value.substr(0, value.find(';'));
  // The size test keeps a lone quote, which is both front and back, from making size() - 2 wrap
  // around.
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  return value;
}

}  // namespace

std::string AttachmentName(std::string_view disposition) {
  auto value = fileNameValue(disposition);
  return value ? FinalComponent(*value) : std::string();
}

util::Result<std::string> AttachmentFileName(std::string_view disposition) {
  auto found = fileNameValue(disposition);
  if (!found) {
    return util::Error::New("Refused the attachment \"" + std::string(disposition) + "\": it names no file");
  }
  std::string_view value = *found;
  std::string name = FinalComponent(value);
  // Tested after the reduction, so "logs/.bashrc" is refused as well; the leading dot also covers
  // "." and "..".
  if (name.empty() || name.front() == '.') {
    return util::Error::New("Refused the attachment's file name \"" + std::string(value) +
                            "\": a name that is empty or begins with \".\" is not written");
  }
  return name;
}

util::Error CheckPlainFileName(std::string_view name) {
  // A name such as ".hidden" passes here, unlike in AttachmentFileName.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    return util::Error::New("Refused the file name \"" + std::string(name) +
                            "\": it is no plain name of a file in the current folder");
  }
  return {};
}

}  // namespace zarn::session

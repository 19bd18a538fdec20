#include "device/payload_file.hpp"

#include "util/files.hpp"
#include "util/format.hpp"

namespace zarn::device {

util::Result<std::string> ReadPayloadFile(const std::string& path) {
  return util::ReadRegularFile(path, MAX_PAYLOAD_FILE_BYTES, "64 MiB", "a payload is one file", true);
}

std::string InvalidPayloadLine(std::string_view text) {
  std::string shown;
  if (text.size() <= SHOWN_PAYLOAD_BYTES) {
    shown = text;
  } else {
    size_t cut = SHOWN_PAYLOAD_BYTES;
    // Back to the start of a UTF-8 sequence that the cut would split (at most three bytes).
    for (size_t i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++i) --cut;
    shown = std::string(text.substr(0, cut)) + "\u2026";
  }
  return util::Sprintf("The contents of Payload file doesn't seem to be valid JSON! \n %s \n", shown);
}

}  // namespace zarn::device

#pragma once
// Content-type sniffing by the MIME Sniffing algorithm's rules for an unknown type (scriptable
// types not sniffed): "application/x-gzip" for gzip, "application/octet-stream" for tar and
// other binary data, "text/plain; charset=utf-8" for text and for empty data.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "util/error.hpp"

namespace zarn::net {

// Looks at the first 512 bytes of data at most.
std::string SniffContentType(std::string_view data);

// Why a file could not be sniffed: the step that failed, so that callers can say which.
class SniffFileError : public util::ErrorInfo {
 public:
  enum class Step {
    Size,  // the file's size could not be had
    Open,  // it could not be opened for reading
    Read,  // not a regular file, or fewer bytes than its size said could be read
  };
  SniffFileError(Step step, std::string text) : step_(step), text_(std::move(text)) {}
  Step FailedStep() const { return step_; }
  std::string Text() const override { return text_; }

 private:
  Step step_;
  std::string text_;
};

// Sniffs the first 512 bytes of a file (all of it when shorter). Errors are a SniffFileError;
// a folder, a FIFO or any other file that is not a regular one fails at Read without being opened.
util::Result<std::string> DetectFileContentType(const std::string& path);

// Sniffs the first 512 bytes (all of them when shorter) of the file open at fd, whose size was
// `size` when it was opened; reading fewer (the file shrank) fails at Read, as a read error does.
util::Result<std::string> SniffOpenedFile(int fd, int64_t size, const std::string& path);

}  // namespace zarn::net

/*
 * Lets the caller name the body's file during the transfer: the sink callback passed to Send
 * records the name or the refusal in the returned StreamedReply.
 */
#include "session/download.hpp"

namespace zarn::session {

StreamedReply SendToFile(const session::DeviceSession& session, net::Request request, const NameBodyFile& nameFile,
                         bool skipEmpty) {
  StreamedReply out{net::Response{}, {}, {}};
  request.downloadMode = 0644;
  // Holds references to locals, so it must not outlive this call.
  request.chooseSink = [&](const net::Response& head) -> util::Result<net::BodySink> {
    auto name = nameFile(head);
    if (!name) {
      out.refused = name.error();
      return name.error();
    }
    out.file = *name;
    return net::BodySink{*name, skipEmpty};
  };
  out.reply = session.Send(request);
  return out;
}

}  // namespace zarn::session

// Connections kept open between requests: what a server does to them must not reach the next
// request, and the programs the tool runs do not inherit them.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "fakes/fake_server.hpp"
#include "fakes/raw_server.hpp"
#include "fakes/test_pki.hpp"
#include "net/http_client.hpp"

namespace zarn::net {
namespace {

using fakes::RawServer;
using fakes::Reply;

uint64_t contentLength(const std::string& head) {
  const size_t at = head.find("Content-Length: ");
  return at == std::string::npos ? 0 : std::strtoull(head.c_str() + at + 16, nullptr, 10);
}

std::string readBody(int fd, uint64_t n) {
  std::string body;
  char buf[65536];
  while (body.size() < n) {
    const ssize_t got = ::recv(fd, buf, std::min<uint64_t>(sizeof buf, n - body.size()), 0);
    if (got <= 0) break;
    body.append(buf, static_cast<size_t>(got));
  }
  return body;
}

// The server answers the first request, then reads the second on the same connection and closes
// it without a word: the request goes again on a new connection, its body from the start.
TEST(KeptConnection, ARequestTheServerDroppedIsSentAgainWholeOnANewOne) {
  fakes::TempDir dir;
  std::string content;
  for (int i = 0; content.size() < (300u << 10); ++i) content += std::to_string(i) + "\n";
  fakes::WriteTestFile(dir.file("body.bin"), content);
  std::atomic<int> connections{0};
  std::string resent;
  RawServer server([&](int fd, const std::atomic<bool>&) {
    if (++connections == 1) {
      RawServer::ReadHead(fd);
      RawServer::Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
      const std::string head = RawServer::ReadHead(fd);
      RawServer::Skip(fd, contentLength(head));
      return;
    }
    const std::string head = RawServer::ReadHead(fd);
    resent = readBody(fd, contentLength(head));
    RawServer::Send(fd, "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n");
  });

  auto first = Get(server.url() + "/first");
  ASSERT_TRUE(first.ok()) << first.error().Text();
  EXPECT_EQ(first->body, "ok");
  Request upload;
  upload.method = "POST";
  upload.url = server.url() + "/upload";
  upload.bodyFile = dir.file("body.bin");
  auto second = Do(upload);
  ASSERT_TRUE(second.ok()) << second.error().Text();
  EXPECT_EQ(second->status, 201);
  EXPECT_EQ(server.Accepted(), 2);
  EXPECT_EQ(resent.size(), content.size());
  EXPECT_TRUE(resent == content) << "the body was not sent again from its start";
}

// A 204 or 304 reply has no body; bytes a server sends after its head anyway are not read as the
// next reply.
TEST(KeptConnection, ABodyAfterAReplyThatHasNoneDoesNotReachTheNextReply) {
  auto server = fakes::FakeServer::Http();
  for (int status : {204, 304}) {
    SCOPED_TRACE(status);
    server->On("GET", "/empty", Reply::Text(status, "stray bytes"));
    server->On("GET", "/next", Reply::Text(200, "next"));
    auto empty = Get(server->url() + "/empty");
    ASSERT_TRUE(empty.ok()) << empty.error().Text();
    EXPECT_EQ(empty->status, status);
    EXPECT_EQ(empty->body, "");
    auto next = Get(server->url() + "/next");
    ASSERT_TRUE(next.ok()) << next.error().Text();
    EXPECT_EQ(next->status, 200);
    EXPECT_EQ(next->body, "next");
  }
}

TEST(KeptConnection, IsNotInheritedByTheProgramsTheToolRuns) {
  auto server = fakes::FakeServer::Http();
  server->On("GET", "/q", Reply::Text(200, "ok"));
  ASSERT_TRUE(Get(server->url() + "/q").ok());
  ASSERT_EQ(server->Connections(), 1u);
  int kept = 0;
  DIR* fds = ::opendir("/proc/self/fd");
  ASSERT_NE(fds, nullptr);
  while (dirent* entry = ::readdir(fds)) {
    const int fd = std::atoi(entry->d_name);
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (fd == ::dirfd(fds) || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    if (peer.sin_family != AF_INET || ntohs(peer.sin_port) != server->port()) continue;
    ++kept;
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd;
  }
  ::closedir(fds);
  EXPECT_EQ(kept, 1) << "the connection is kept for the next request";
}

}  // namespace
}  // namespace zarn::net

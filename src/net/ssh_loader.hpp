#pragma once
// libssh2 is opened with dlopen when the built-in SSH client first starts, so that no other
// command maps it. The client calls its functions through the table below.
#include <libssh2.h>

#include "util/error.hpp"

namespace zarn::net {

// The file name that is opened, and the package that installs it.
inline constexpr const char* SSH_LIBRARY = "libssh2.so.1";
inline constexpr const char* SSH_LIBRARY_PACKAGE = "libssh2-1";

// Every libssh2 function the client calls. A new one: add it here.
#define ZARN_SSH2_FUNCTIONS(X)             \
  X(libssh2_init)                          \
  X(libssh2_session_init_ex)               \
  X(libssh2_session_free)                  \
  X(libssh2_session_handshake)             \
  X(libssh2_session_disconnect_ex)         \
  X(libssh2_session_hostkey)               \
  X(libssh2_hostkey_hash)                  \
  X(libssh2_session_last_error)            \
  X(libssh2_session_set_blocking)          \
  X(libssh2_session_set_timeout)           \
  X(libssh2_session_block_directions)      \
  X(libssh2_userauth_publickey_frommemory) \
  X(libssh2_channel_open_ex)               \
  X(libssh2_channel_request_pty_ex)        \
  X(libssh2_channel_process_startup)       \
  X(libssh2_channel_read_ex)               \
  X(libssh2_channel_write_ex)              \
  X(libssh2_channel_send_eof)              \
  X(libssh2_channel_eof)                   \
  X(libssh2_channel_close)                 \
  X(libssh2_channel_free)                  \
  X(libssh2_knownhost_init)                \
  X(libssh2_knownhost_readline)            \
  X(libssh2_knownhost_checkp)              \
  X(libssh2_knownhost_free)

struct Ssh2Api {
#define ZARN_SSH2_FIELD(name) decltype(&::name) name = nullptr;
  ZARN_SSH2_FUNCTIONS(ZARN_SSH2_FIELD)
#undef ZARN_SSH2_FIELD
};

// Opens libssh2, resolves the whole table and initialises the library, once per process (later
// calls give the same answer). The error names the library, its package and the missing
// function.
util::Result<const Ssh2Api*> LoadSsh2();

// Tests: the file name that LoadSsh2 opens from now on (a name that does not exist stands for a
// library that is not installed); each name is loaded once.
void SetSsh2LibraryForTest(const char* file);

}  // namespace zarn::net

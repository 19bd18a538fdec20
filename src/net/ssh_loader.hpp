#pragma once
// libssh is opened with dlopen when the built-in SSH client first starts, so that no other
// command maps it. The client calls its functions through the table below.
#include <libssh/libssh.h>

#include "util/error.hpp"

namespace zarn::net {

// The file name that is opened, and the package that installs it.
inline constexpr const char* SSH_LIBRARY = "libssh.so.4";
inline constexpr const char* SSH_LIBRARY_PACKAGE = "libssh-4";

// Every libssh function the client calls. A new one: add it here.
#define ZARN_SSH_FUNCTIONS(X)      \
  X(ssh_init)                      \
  X(ssh_new)                       \
  X(ssh_free)                      \
  X(ssh_options_set)               \
  X(ssh_connect)                   \
  X(ssh_disconnect)                \
  X(ssh_get_error)                 \
  X(ssh_set_blocking)              \
  X(ssh_get_poll_flags)            \
  X(ssh_get_server_publickey)      \
  X(ssh_get_publickey_hash)        \
  X(ssh_clean_pubkey_hash)         \
  X(ssh_key_free)                  \
  X(ssh_key_type)                  \
  X(ssh_key_type_to_char)          \
  X(ssh_pki_export_pubkey_base64)  \
  X(ssh_pki_import_privkey_base64) \
  X(ssh_string_free_char)          \
  X(ssh_known_hosts_parse_line)    \
  X(ssh_knownhosts_entry_free)     \
  X(ssh_userauth_publickey)        \
  X(ssh_channel_new)               \
  X(ssh_channel_free)              \
  X(ssh_channel_open_session)      \
  X(ssh_channel_request_pty_size)  \
  X(ssh_channel_request_shell)     \
  X(ssh_channel_read_nonblocking)  \
  X(ssh_channel_write)             \
  X(ssh_channel_send_eof)          \
  X(ssh_channel_is_eof)            \
  X(ssh_channel_close)

struct SshApi {
#define ZARN_SSH_FIELD(name) decltype(&::name) name = nullptr;
  ZARN_SSH_FUNCTIONS(ZARN_SSH_FIELD)
#undef ZARN_SSH_FIELD
};

// Opens libssh, resolves the whole table and initialises the library, once per process (later
// calls give the same answer). The error names the library, its package and the missing
// function.
util::Result<const SshApi*> LoadSsh();

// Tests: the file name that LoadSsh opens from now on (a name that does not exist stands for a
// library that is not installed); each name is loaded once.
void SetSshLibraryForTest(const char* file);

}  // namespace zarn::net

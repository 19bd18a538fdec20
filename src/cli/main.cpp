#include "cli/app.hpp"
#if ZARN_STATIC_LINK
#include "cli/static_link/crypto_loader.hpp"
#include "cli/static_link/ssl_loader.hpp"
#include "net/websocket.hpp"
#endif

int main(int argc, char** argv) {
#if ZARN_STATIC_LINK
  // The static link forwards the OpenSSL functions to a libcrypto it opens itself, before work.
  zarn::cli::SetWorkLibraryCheck(zarn::cli::CryptoLibraryCheck);
  // libssl only for the WebSocket commands, at their first connection.
  zarn::net::SetTlsLibraryCheck(zarn::cli::SslLibraryCheck);
#endif
  return zarn::cli::Main(argc, argv);
}

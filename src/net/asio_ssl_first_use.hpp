#pragma once
// Include before any other Boost.Asio SSL header. Asio sets OpenSSL up through a static object
// that each translation unit with its SSL headers constructs before main, so at every start of
// the tool. That object's definition is instantiated only by the constructor below; as Asio's
// own constructor without naming it, the set-up runs when the first TLS context is made (the
// first WebSocket connection) and nothing of it at start.
#include <utility>

#include <boost/asio/ssl/detail/openssl_init.hpp>

namespace boost::asio::ssl::detail {

template <>
inline openssl_init<true>::openssl_init() : ref_(instance()) {}

}  // namespace boost::asio::ssl::detail

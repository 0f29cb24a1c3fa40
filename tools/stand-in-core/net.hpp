// Asio pieces shared by the stand-in's proxy inbounds and controller.
#pragma once
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <optional>
#include <string>

#include "hub.hpp"

namespace stand_in {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
template <class T>
using awaitable = asio::awaitable<T>;
inline constexpr auto use_awaitable = asio::use_awaitable;

// "127.0.0.1:9090", "[::1]:9090", ":9090" (loopback); nothing when unreadable.
std::optional<tcp::endpoint> parse_listen(const std::string& host_port);

// The loopback address a destination host names, or nothing: the stand-in
// relays to this machine only.
std::optional<asio::ip::address> loopback_destination(const std::string& host);

// Opens the proxy listeners of every inbound; the error names the first one
// that could not listen.
std::optional<std::string> start_inbounds(asio::io_context& io, Hub& hub);

// A direct HTTP GET of `url` (loopback only), for the delay test. Answers
// the milliseconds to the response head, or an error text.
awaitable<std::optional<long>> timed_get(Hub& hub, const std::string& leaf, const std::string& url,
                                         std::chrono::milliseconds timeout);

}  // namespace stand_in

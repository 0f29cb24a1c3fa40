// What a local process can send the bridge before it knows the secret: a
// request header (parsed, screened, and its path looked up among the UI
// files) and a WebSocket's first message. Any bytes must be answered or
// refused without a crash, and nothing without the secret may get through
// to a command or a window operation.
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "bridge/assets.hpp"
#include "bridge/request_screen.hpp"

namespace {

namespace http = boost::beast::http;
using namespace brevanto::bridge;

constexpr std::string_view k_secret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

const AssetTable& assets() {
  static const EmbeddedAsset files[] = {{"/assets/app.js"}, {"/index.html"}, {"/nodes.html"}};
  static const AssetTable table{files, {}};
  return table;
}

std::optional<std::string_view> field_of(const http::request<http::empty_body>& req, http::field name) {
  const auto it = req.find(name);
  if (it == req.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

void screen(std::string_view bytes) {
  http::request_parser<http::empty_body> parser;
  parser.header_limit(k_max_header_bytes);
  parser.body_limit(boost::none);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
  if (ec || !parser.is_header_done()) return;

  const auto& req = parser.get();
  RequestHead head;
  head.method = std::string_view(req.method_string().data(), req.method_string().size());
  head.target = std::string_view(req.target().data(), req.target().size());
  head.host = field_of(req, http::field::host);
  head.origin = field_of(req, http::field::origin);
  head.authorization = field_of(req, http::field::authorization);
  head.websocket_upgrade = boost::beast::websocket::is_upgrade(req);
  head.has_body = !parser.is_done();
  if (auto length = parser.content_length()) head.content_length = *length;

  ScreenRules rules;
  rules.host = "127.0.0.1:4567";
  rules.origin = "http://127.0.0.1:4567";
  rules.secret = k_secret;
  rules.max_body_bytes = 1024;
  rules.knows_command = [](std::string_view name) { return name == "get_settings"; };
  const Screened s = screen_request(head, rules);

  const bool secret_shown = bearer_matches(head.authorization, k_secret);
  switch (s.route) {
    case Route::Invoke:
    case Route::Window:
      if (!secret_shown || !s.authenticated || head.host != rules.host) std::abort();
      if (head.content_length && *head.content_length > std::max<std::uint64_t>(1024, k_max_window_body_bytes)) {
        std::abort();
      }
      break;
    case Route::Events:
      if (!head.websocket_upgrade) std::abort();
      break;
    case Route::Asset:
      if (head.method != "GET") std::abort();
      // The page is the answer for any path that names no file.
      if (!lookup_asset(assets(), head.target)) std::abort();
      break;
    case Route::Refused:
      if (s.status < 400 || s.status > 413 || s.error.empty()) std::abort();
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  screen(bytes);
  // The same bytes as a WebSocket's first message.
  (void)auth_message_matches(bytes, k_secret);
  return 0;
}

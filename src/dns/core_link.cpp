#include "dns/core_link.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "json/parse.hpp"

namespace brevanto::dns {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// Far more than any answer list a controller sends for one name.
constexpr std::uint64_t k_max_body_bytes = 1u << 20;

std::string percent_encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

class IdleDnsDiagCore final : public DnsDiagCore {
 public:
  // DnsDiagCore
  bool is_core_running() override { return false; }
  std::optional<ControllerAccess> controller() override { return std::nullopt; }
  std::expected<DnsQueryResponse, AppError> dns_query(const ControllerAccess& access, std::string_view name,
                                                      std::string_view type,
                                                      std::chrono::milliseconds timeout) override {
    return clash_api_dns_query(access, name, type, timeout);
  }
};

std::int64_t integer_field(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return 0;
  if (!it->is_number_integer()) throw std::runtime_error(std::string("invalid type for ") + key);
  return it->get<std::int64_t>();
}

std::string text_field(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  if (!it->is_string()) throw std::runtime_error(std::string("invalid type for ") + key);
  return it->get<std::string>();
}

}  // namespace

std::unique_ptr<DnsDiagCore> make_idle_dns_diag_core() { return std::make_unique<IdleDnsDiagCore>(); }

std::expected<DnsQueryResponse, std::string> parse_dns_query_response(std::string_view body) {
  auto doc = json::parse_json(body);
  if (!doc) return std::unexpected(doc.error().message());
  if (!doc->is_object()) return std::unexpected(std::string("expected an object"));
  try {
    const auto status = doc->find("Status");
    if (status == doc->end()) return std::unexpected(std::string("missing field `Status`"));
    if (!status->is_number_integer()) return std::unexpected(std::string("invalid type for Status"));
    DnsQueryResponse out{.status = status->get<std::int64_t>()};
    if (const auto answers = doc->find("Answer"); answers != doc->end() && !answers->is_null()) {
      if (!answers->is_array()) return std::unexpected(std::string("invalid type for Answer"));
      for (const auto& a : *answers) {
        if (!a.is_object()) return std::unexpected(std::string("invalid type for an answer"));
        out.answers.push_back({.name = text_field(a, "name"),
                               .type = integer_field(a, "type"),
                               .ttl = integer_field(a, "TTL"),
                               .data = text_field(a, "data")});
      }
    }
    return out;
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<DnsQueryResponse, AppError> clash_api_dns_query(const ControllerAccess& access, std::string_view name,
                                                              std::string_view type,
                                                              std::chrono::milliseconds timeout) {
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  asio::ip::tcp::resolver resolver(ioc);
  beast::error_code failure;
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(k_max_body_bytes);
  const bool ipv6 = access.host.find(':') != std::string::npos;
  const std::string host_header =
      (ipv6 ? "[" + access.host + "]" : access.host) + ":" + std::to_string(access.port);

  http::request<http::empty_body> request{
      http::verb::get, "/dns/query?name=" + percent_encode(name) + "&type=" + percent_encode(type), 11};
  request.set(http::field::host, host_header);
  request.set(http::field::accept, "application/json");
  if (!access.secret.empty()) request.set(http::field::authorization, "Bearer " + access.secret);

  // One deadline covers the whole exchange: resolve, connect, send, read.
  stream.expires_after(timeout);
  bool body_failed = false;
  resolver.async_resolve(access.host, std::to_string(access.port), [&](beast::error_code ec, auto results) {
    if (ec) return void(failure = ec);
    stream.async_connect(results, [&](beast::error_code ec, auto) {
      if (ec) return void(failure = ec);
      http::async_write(stream, request, [&](beast::error_code ec, std::size_t) {
        if (ec) return void(failure = ec);
        http::async_read_header(stream, buffer, parser, [&](beast::error_code ec, std::size_t) {
          if (ec) return void(failure = ec);
          http::async_read(stream, buffer, parser, [&](beast::error_code ec, std::size_t) {
            if (ec) {
              failure = ec;
              body_failed = true;
            }
          });
        });
      });
    });
  });
  ioc.run();
  beast::error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);

  if (failure && !body_failed) return std::unexpected(AppError::core("clash_api: " + failure.message()));
  const unsigned status = parser.get().result_int();
  if (status < 200 || status > 299) return std::unexpected(AppError::core("dns query status " + std::to_string(status)));
  if (failure) return std::unexpected(AppError::core("dns query body: " + failure.message()));
  auto response = parse_dns_query_response(parser.get().body());
  if (!response) return std::unexpected(AppError::core("dns query json: " + response.error()));
  return std::move(*response);
}

}  // namespace brevanto::dns

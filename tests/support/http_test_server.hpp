// A loopback HTTP/1.1 server for tests: it listens on 127.0.0.1 on a port of
// its own, answers canned responses by path, and records every request.
// Responses can lie about their length, come chunked or close-delimited,
// arrive slowly, or break off, so clients' error paths are real.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/http_headers.hpp"

namespace brevanto::testing {

struct HttpTestResponse {
  enum class Framing {
    ContentLength,   // "Content-Length" (the body's size unless content_length says otherwise)
    Chunked,         // "Transfer-Encoding: chunked"
    CloseDelimited,  // neither: the body ends when the server closes
  };

  unsigned status = 200;
  HttpHeaders headers;
  std::string body;
  Framing framing = Framing::ContentLength;
  std::optional<std::uint64_t> content_length;  // the declared length, true or not
  std::size_t chunk_size = 0;                   // body bytes per write (and per chunk); 0: all at once
  std::chrono::milliseconds delay{0};           // before the status line
  std::chrono::milliseconds chunk_delay{0};     // between writes of the body
  std::optional<std::size_t> cut_after;         // close the connection after this many body bytes
};

struct HttpTestRequest {
  std::string method;
  std::string target;  // path and query as sent
  HttpHeaders headers;
  std::string body;

  // The first header of that name, ignoring ASCII case.
  std::optional<std::string> header(std::string_view name) const;
};

class HttpTestServer {
 public:
  using Handler = std::function<HttpTestResponse(const HttpTestRequest&)>;

  HttpTestServer();
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>" followed by `target`.
  std::string url(std::string_view target = "/") const;

  // Answers requests for `path` (the target without its query, or the exact
  // target) with `response`; a later call for the same path replaces it.
  void respond(std::string path, HttpTestResponse response);
  // Answers every request that no canned response matches (default: 404).
  void respond_with(Handler handler);

  std::vector<HttpTestRequest> requests() const;
  std::size_t request_count() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brevanto::testing

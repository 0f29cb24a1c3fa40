#include "bridge/server.hpp"

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "bridge/assets.hpp"
#include "bridge/protocol.hpp"
#include "bridge/secret.hpp"
#include "bridge/window_api.hpp"
#include "commands/dispatcher.hpp"
#include "json/parse.hpp"
#include "json/text_writer.hpp"
#include "log/app_log.hpp"

namespace brevanto::bridge {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

namespace {

// Past this many queued bytes a socket's page has stopped reading; it is
// closed rather than allowed to hold the program's memory.
constexpr std::size_t k_max_socket_queue_bytes = std::size_t{64} << 20;

class Session {
 public:
  virtual ~Session() = default;
  // Ends the connection at once (the bridge is stopping).
  virtual void shut_down() = 0;
};

class WsSession;

}  // namespace

struct BridgeServer::Core : std::enable_shared_from_this<BridgeServer::Core> {
  BridgeOptions options;
  BridgeHooks hooks;
  asio::io_context io{1};
  Strand strand{asio::make_strand(io)};
  tcp::acceptor acceptor{strand};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::thread thread;
  std::uint16_t port = 0;
  std::string host;    // the only accepted Host header
  std::string origin;  // the only accepted Origin header
  std::string csp;

  std::mutex mutex;  // guards `stopping` and `sockets`
  bool stopping = false;
  std::map<std::string, std::weak_ptr<WsSession>> sockets;  // authenticated sockets by id
  std::uint64_t next_socket = 1;
  std::vector<std::weak_ptr<Session>> sessions;  // every connection, for stop() (strand only)

  // Runs `fn` on the bridge's strand; dropped once the bridge is stopping.
  void post(std::function<void()> fn) {
    std::lock_guard lock(mutex);
    if (stopping) return;
    asio::post(strand, std::move(fn));
  }

  void track(const std::shared_ptr<Session>& s) {
    std::erase_if(sessions, [](const auto& w) { return w.expired(); });
    sessions.push_back(s);
  }

  std::expected<std::shared_ptr<commands::ResultChannel>, std::string> open_channel(const json::Value& ref);
  void accept();
};

namespace {

void add_common_headers(Response& res) {
  res.set(http::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  res.set("Referrer-Policy", "no-referrer");
}

Response make_response(const Request& req, http::status status, std::string body, std::string_view type) {
  Response res{status, req.version()};
  res.set(http::field::content_type, type);
  add_common_headers(res);
  res.keep_alive(req.keep_alive());
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

Response json_response(const Request& req, unsigned status, std::string body) {
  return make_response(req, static_cast<http::status>(status), std::move(body), "application/json");
}

Response error_response(const Request& req, unsigned status, std::string_view text) {
  auto reply = json_error(status, text);
  return json_response(req, reply.status, std::move(reply.body));
}

bool has_secret(const BridgeServer::Core& core, const Request& req) {
  const auto it = req.find(http::field::authorization);
  if (it == req.end()) return false;
  const std::string_view value(it->value().data(), it->value().size());
  constexpr std::string_view k_bearer = "Bearer ";
  if (!value.starts_with(k_bearer)) return false;
  return secret_matches(core.options.secret, value.substr(k_bearer.size()));
}

class WsSession : public Session, public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(std::shared_ptr<BridgeServer::Core> core, tcp::socket socket)
      : core_(std::move(core)), ws_(std::move(socket)), auth_timer_(core_->strand) {}

  void start(Request req) {
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(64 * 1024);
    auth_timer_.expires_after(core_->options.auth_timeout);
    auth_timer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
      if (ec) return;
      if (auto self = weak.lock(); self && !self->authed_) self->close(websocket::close_code::policy_error);
    });
    ws_.async_accept(req, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->finish();
      self->read();
    });
  }

  // Queues one text message; messages go out in the order queued.
  void enqueue(std::string message) {
    if (closed_) return;
    queued_bytes_ += message.size();
    if (queued_bytes_ > k_max_socket_queue_bytes) {
      append_app_log(LogLevel::Warn, "bridge", "closing a socket whose page stopped reading");
      // The message being written stays until its write completes.
      const auto keep = writing_ ? std::size_t{1} : std::size_t{0};
      queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(std::min(keep, queue_.size())), queue_.end());
      queued_bytes_ = queue_.empty() ? 0 : queue_.front().size();
      return close(websocket::close_code::policy_error);
    }
    queue_.push_back(std::move(message));
    if (!writing_) write_next();
  }

  bool authed() const { return authed_; }

  void shut_down() override {
    closed_ = true;
    auth_timer_.cancel();
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

 private:
  void read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
  }

  void on_read(beast::error_code ec) {
    if (ec) return finish();
    const std::string text = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    if (!authed_) {
      if (!is_auth_message(text)) return close(websocket::close_code::policy_error);
      authed_ = true;
      auth_timer_.cancel();
      {
        std::lock_guard lock(core_->mutex);
        id_ = "s" + std::to_string(core_->next_socket++);
        core_->sockets[id_] = weak_from_this();
      }
      std::string ready = R"({"ready":true,"socket":)";
      json::append_json_string(ready, id_);
      ready += '}';
      enqueue(std::move(ready));
    }
    // The page sends nothing after its secret; reading on keeps the
    // connection's control frames and its close moving.
    read();
  }

  bool is_auth_message(const std::string& text) const {
    auto v = json::parse_json(text);
    if (!v || !v->is_object() || v->size() != 1) return false;
    const auto it = v->find("auth");
    if (it == v->end() || !it->is_string()) return false;
    return secret_matches(core_->options.secret, it->get_ref<const std::string&>());
  }

  void write_next() {
    writing_ = true;
    ws_.text(true);
    ws_.async_write(asio::buffer(queue_.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->on_write(ec);
    });
  }

  void on_write(beast::error_code ec) {
    if (!queue_.empty()) {
      queued_bytes_ -= queue_.front().size();
      queue_.pop_front();
    }
    if (ec) {
      closed_ = true;
      queue_.clear();
      writing_ = false;
      return;
    }
    if (!queue_.empty() && !closed_) {
      write_next();
    } else {
      writing_ = false;
    }
  }

  void close(websocket::close_code code) {
    if (closed_) return;
    closed_ = true;
    ws_.async_close(code, [self = shared_from_this()](beast::error_code) { self->finish(); });
  }

  void finish() {
    closed_ = true;
    auth_timer_.cancel();
    std::lock_guard lock(core_->mutex);
    if (!id_.empty()) core_->sockets.erase(id_);
  }

  std::shared_ptr<BridgeServer::Core> core_;
  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
  asio::steady_timer auth_timer_;
  bool authed_ = false;
  bool closed_ = false;
  bool writing_ = false;
  std::string id_;
  std::deque<std::string> queue_;
  std::size_t queued_bytes_ = 0;
};

// A result channel bound to one socket: messages are numbered and go out on
// the bridge's strand in the order sent.
class SocketChannel final : public commands::ResultChannel {
 public:
  SocketChannel(std::shared_ptr<BridgeServer::Core> core, std::weak_ptr<WsSession> socket, std::uint64_t channel)
      : core_(std::move(core)), socket_(std::move(socket)), channel_(channel) {}

  void send(std::string message_json) override {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    deliver(R"({"channel":)" + std::to_string(channel_) + R"(,"index":)" + std::to_string(index_++) +
            R"(,"message":)" + message_json + "}");
  }

  void close() override {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    deliver(R"({"channel":)" + std::to_string(channel_) + R"(,"index":)" + std::to_string(index_++) +
            R"(,"end":true})");
  }

 private:
  // Called under mutex_, so two senders cannot swap their posting order.
  void deliver(std::string text) {
    core_->post([socket = socket_, text = std::move(text)]() mutable {
      if (auto s = socket.lock()) s->enqueue(std::move(text));
    });
  }

  std::shared_ptr<BridgeServer::Core> core_;
  std::weak_ptr<WsSession> socket_;
  std::uint64_t channel_;
  std::mutex mutex_;
  std::uint64_t index_ = 0;
  bool closed_ = false;
};

class HttpSession : public Session, public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(std::shared_ptr<BridgeServer::Core> core, tcp::socket socket)
      : core_(std::move(core)), stream_(std::move(socket)) {}

  void read() {
    parser_.emplace();
    parser_->body_limit(core_->options.max_body_bytes);
    parser_->header_limit(16 * 1024);
    stream_.expires_after(std::chrono::seconds(60));
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->on_read(ec);
    });
  }

  void shut_down() override {
    beast::error_code ec;
    stream_.socket().close(ec);
  }

  // Sends a reply that was produced off the strand (a command's, a window
  // operation's); runs on the strand.
  void reply(unsigned status, std::string body) { respond(json_response(request_, status, std::move(body))); }

 private:
  void on_read(beast::error_code ec) {
    if (ec == http::error::body_limit) {
      Request req;
      req.version(11);
      req.keep_alive(false);
      return respond(error_response(req, 413, "request body too large"));
    }
    if (ec) return shut_down();
    request_ = parser_->release();
    handle();
  }

  void handle() {
    const Request& req = request_;
    // DNS rebinding: a page of another site that resolves its own name to
    // 127.0.0.1 still sends its own Host.
    const auto host = req[http::field::host];
    if (std::string_view(host.data(), host.size()) != core_->host) return respond(error_response(req, 403, "forbidden host"));
    if (const auto origin = req.find(http::field::origin); origin != req.end()) {
      if (std::string_view(origin->value().data(), origin->value().size()) != core_->origin) {
        return respond(error_response(req, 403, "forbidden origin"));
      }
    }

    const std::string_view target(req.target().data(), req.target().size());
    const std::string_view path = target.substr(0, target.find('?'));

    if (path == k_events_path) {
      if (!websocket::is_upgrade(req)) return respond(error_response(req, 400, "expected a WebSocket upgrade"));
      auto ws = std::make_shared<WsSession>(core_, stream_.release_socket());
      core_->track(ws);
      ws->start(std::move(request_));
      return;
    }
    if (path.starts_with(k_invoke_prefix)) {
      if (req.method() != http::verb::post) return respond(error_response(req, 405, "use POST"));
      if (!has_secret(*core_, req)) return respond(error_response(req, 401, "missing or wrong secret"));
      return invoke(std::string(path.substr(k_invoke_prefix.size())));
    }
    if (path.starts_with(k_window_prefix)) {
      if (req.method() != http::verb::post) return respond(error_response(req, 405, "use POST"));
      if (!has_secret(*core_, req)) return respond(error_response(req, 401, "missing or wrong secret"));
      return window_operation(std::string(path.substr(k_window_prefix.size())));
    }
    if (req.method() != http::verb::get) return respond(error_response(req, 405, "method not allowed"));
    serve_asset(target);
  }

  void invoke(std::string name) {
    commands::Call call;
    call.name = name;
    call.args_json = std::move(request_.body());
    call.open_channel = [core = core_](const json::Value& ref) { return core->open_channel(ref); };
    call.reply = [self = shared_from_this()](commands::CommandResult result) {
      self->core_->post([self, result = std::move(result)]() mutable {
        if (result) {
          self->reply(200, std::move(*result));
        } else {
          auto err = json_error(400, result.error());
          self->reply(err.status, std::move(err.body));
        }
      });
    };
    // A command may run for a long time; the connection waits without a deadline.
    stream_.expires_never();
    if (!core_->hooks.invoke || !core_->hooks.invoke(std::move(call))) {
      respond(error_response(request_, 404, commands::command_not_found(name)));
    }
  }

  void window_operation(std::string op) {
    if (!core_->hooks.shell) return respond(error_response(request_, 503, "no window"));
    stream_.expires_never();
    auto work = [self = shared_from_this(), op = std::move(op), body = std::move(request_.body())] {
      auto result = run_window_operation(*self->core_->hooks.shell, op, body);
      self->core_->post([self, result = std::move(result)]() mutable { self->reply(result.status, std::move(result.body)); });
    };
    if (core_->hooks.offload) {
      core_->hooks.offload(std::move(work));
    } else {
      work();
    }
  }

  void serve_asset(std::string_view target) {
    const Request& req = request_;
    const EmbeddedAsset* asset = core_->options.assets ? lookup_asset(*core_->options.assets, target) : nullptr;
    if (!asset) return respond(make_response(req, http::status::not_found, "not found", "text/plain; charset=utf-8"));
    auto bytes = decompress_asset(*asset);
    if (!bytes) {
      append_app_log(LogLevel::Error, "bridge", "asset " + std::string(asset->key) + ": " + bytes.error());
      return respond(make_response(req, http::status::internal_server_error, "broken asset", "text/plain; charset=utf-8"));
    }
    const auto type = content_type_for(asset->key);
    auto res = make_response(req, http::status::ok, std::move(*bytes), type);
    if (type.starts_with("text/html")) {
      res.set("Content-Security-Policy", core_->csp);
      res.set("X-Frame-Options", "DENY");
    }
    respond(std::move(res));
  }

  void respond(Response res) {
    auto message = std::make_shared<Response>(std::move(res));
    stream_.expires_after(std::chrono::seconds(60));
    http::async_write(stream_, *message, [self = shared_from_this(), message](beast::error_code ec, std::size_t) {
      if (ec || !message->keep_alive()) {
        beast::error_code ignored;
        self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        return;
      }
      self->read();
    });
  }

  std::shared_ptr<BridgeServer::Core> core_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Request request_;
};

}  // namespace

std::expected<std::shared_ptr<commands::ResultChannel>, std::string> BridgeServer::Core::open_channel(
    const json::Value& ref) {
  if (!ref.is_object()) return std::unexpected(std::string("expected a result channel {\"socket\", \"channel\"}"));
  const auto socket = ref.find("socket");
  const auto channel = ref.find("channel");
  if (socket == ref.end() || !socket->is_string() || channel == ref.end() || !channel->is_number_unsigned()) {
    return std::unexpected(std::string("expected a result channel {\"socket\", \"channel\"}"));
  }
  std::weak_ptr<WsSession> target;
  {
    std::lock_guard lock(mutex);
    const auto it = sockets.find(socket->get_ref<const std::string&>());
    if (it == sockets.end() || it->second.expired()) return std::unexpected(std::string("unknown socket"));
    target = it->second;
  }
  return std::make_shared<SocketChannel>(shared_from_this(), std::move(target),
                                         channel->get<std::uint64_t>());
}

void BridgeServer::Core::accept() {
  acceptor.async_accept(strand, [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
    if (!self->acceptor.is_open()) return;
    if (!ec) {
      auto session = std::make_shared<HttpSession>(self, std::move(socket));
      self->track(session);
      session->read();
    }
    self->accept();
  });
}

std::expected<std::unique_ptr<BridgeServer>, std::string> BridgeServer::start(BridgeOptions options,
                                                                              BridgeHooks hooks) {
  auto core = std::make_shared<Core>();
  core->options = std::move(options);
  core->hooks = std::move(hooks);

  auto bind = [&](std::uint16_t port) -> beast::error_code {
    beast::error_code ec;
    if (core->acceptor.is_open()) core->acceptor.close(ec);
    core->acceptor.open(tcp::v4(), ec);
    if (ec) return ec;
    // Lets a restart take its port back while old connections linger in
    // TIME_WAIT; a port another program listens on still fails.
    core->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    core->acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    if (ec) return ec;
    core->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    return ec;
  };
  auto ec = bind(core->options.port);
  if (ec == asio::error::address_in_use && core->options.port != 0 && core->options.any_port_if_taken) {
    append_app_log(LogLevel::Warn, "bridge",
                   "port " + std::to_string(core->options.port) + " is taken; the page moves to another port");
    ec = bind(0);
  }
  if (ec == asio::error::address_in_use) return std::unexpected("address in use: 127.0.0.1:" + std::to_string(core->options.port));
  if (ec) return std::unexpected("bind 127.0.0.1:" + std::to_string(core->options.port) + ": " + ec.message());

  core->port = core->acceptor.local_endpoint().port();
  core->host = "127.0.0.1:" + std::to_string(core->port);
  core->origin = "http://" + core->host;
  if (core->options.assets) core->csp = content_security_policy(*core->options.assets, core->port);
  core->accept();
  core->thread = std::thread([c = core.get()] { c->io.run(); });
  return std::make_unique<BridgeServer>(std::move(core));
}

BridgeServer::BridgeServer(std::shared_ptr<Core> core) : core_(std::move(core)) {}

BridgeServer::~BridgeServer() { stop(); }

std::uint16_t BridgeServer::port() const { return core_->port; }

std::string BridgeServer::origin() const { return core_->origin; }

void BridgeServer::emit(std::string_view event, std::string payload_json) {
  std::string text = R"({"event":)";
  json::append_json_string(text, event);
  text += R"(,"payload":)";
  text += payload_json;
  text += '}';
  core_->post([core = core_, text = std::move(text)] {
    std::vector<std::shared_ptr<WsSession>> targets;
    {
      std::lock_guard lock(core->mutex);
      for (const auto& [id, weak] : core->sockets) {
        if (auto s = weak.lock()) targets.push_back(std::move(s));
      }
    }
    for (auto& s : targets) s->enqueue(text);
  });
}

void BridgeServer::stop() {
  {
    std::lock_guard lock(core_->mutex);
    if (core_->stopping) return;
    // Posted before `stopping` is set, so it is the strand's last work.
    asio::post(core_->strand, [core = core_] {
      beast::error_code ec;
      core->acceptor.close(ec);
      for (auto& weak : core->sessions) {
        if (auto s = weak.lock()) s->shut_down();
      }
      core->work.reset();
    });
    core_->stopping = true;
  }
  if (core_->thread.joinable()) core_->thread.join();
}

}  // namespace brevanto::bridge

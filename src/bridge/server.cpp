#include "bridge/server.hpp"

#include <sys/resource.h>

#include <fmt/format.h>
#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "bridge/assets.hpp"
#include "bridge/connection_room.hpp"
#include "bridge/protocol.hpp"
#include "bridge/request_screen.hpp"
#include "bridge/secret.hpp"
#include "bridge/window_api.hpp"
#include "base/allocator.hpp"
#include "base/file_io.hpp"
#include "base/utf8.hpp"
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
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

namespace {

// A shared answer goes out from the kept text's pieces themselves, several
// pieces to a write; the response holds the text until it is written.
struct PieceTextBody {
  using value_type = commands::SharedText;

  static std::uint64_t size(const value_type& text) { return text->size(); }

  class writer {
   public:
    using const_buffers_type = std::vector<asio::const_buffer>;

    template <bool isRequest, class Fields>
    writer(const http::header<isRequest, Fields>&, const value_type& text) : text_(*text) {}

    void init(beast::error_code& ec) { ec = {}; }

    boost::optional<std::pair<const_buffers_type, bool>> get(beast::error_code& ec) {
      ec = {};
      const auto pieces = text_.pieces();
      if (next_ == pieces.size()) return boost::none;
      const_buffers_type buffers;
      while (next_ < pieces.size() && buffers.size() < k_pieces_per_write) {
        const std::string& piece = pieces[next_++]->text();
        if (!piece.empty()) buffers.emplace_back(piece.data(), piece.size());
      }
      return std::pair{std::move(buffers), next_ < pieces.size()};
    }

   private:
    // As many as one system call takes (Asio's limit).
    static constexpr std::size_t k_pieces_per_write = 64;

    const PieceText& text_;
    std::size_t next_ = 0;
  };
};

using SharedResponse = http::response<PieceTextBody>;

// Past this many queued bytes a socket's page has stopped reading; it is
// closed rather than allowed to hold the program's memory.
constexpr std::size_t k_max_socket_queue_bytes = std::size_t{64} << 20;

// Past this many bytes of outside text a log line carries only the start.
constexpr std::size_t k_logged_text_chars = 120;

// A request body the bridge refused is read and thrown away for at most this
// long after the answer, so the caller reads the answer instead of a reset.
constexpr auto k_drain_time = std::chrono::seconds(2);

// Bodies up to this size are never refused for the bytes other bodies hold:
// the page's own calls are this small.
constexpr std::size_t k_small_body_bytes = std::size_t{1} << 20;

// Writing an answer of this size and more leaves the bridge's thread with
// freed blocks cached that it gives back once the bridge has been idle.
constexpr std::size_t k_large_answer_bytes = std::size_t{1} << 20;

// How long accepting pauses when the process is out of descriptors.
constexpr auto k_accept_pause = std::chrono::milliseconds(100);

// One refusal summary a minute at most: a flood of refused requests must not
// fill the log and push out the lines that matter.
constexpr auto k_refusal_summary_every = std::chrono::seconds(60);

// One of the bridge's threads, with the connections it serves. Each
// connection stays on the thread it was accepted to, so its own steps need
// no lock; the threads share the connections out, so that a burst of
// answers on some of them (a batch of edits acknowledged at once) leaves the
// others' calls moving.
struct Worker {
  asio::io_context io{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::thread thread;
  // Armed by each large answer written here: once this thread has had none
  // for a while, it gives back the blocks it keeps cached.
  asio::steady_timer rest{io};
  bool stopped = false;  // the bridge is stopping: no more rests
  void rest_after_large_answer() {
    if (stopped) return;
    rest.expires_after(k_rest_after);
    rest.async_wait([](const beast::error_code& ec) {
      if (!ec) give_back_thread_memory();
    });
  }
};

// The bridge's threads: one per core, four at most.
std::size_t worker_count() { return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4); }

// Adds `amount` to `total` unless that would take it past `bound`.
bool take_share(std::atomic<std::size_t>& total, std::size_t amount, std::size_t bound) {
  std::size_t now = total.load();
  do {
    if (now + amount > bound) return false;
  } while (!total.compare_exchange_weak(now, now + amount));
  return true;
}

class WsSession;

}  // namespace

struct BridgeServer::Core : std::enable_shared_from_this<BridgeServer::Core> {
  BridgeOptions options;
  BridgeHooks hooks;
  // The first also accepts the connections.
  std::vector<std::unique_ptr<Worker>> workers = [] {
    std::vector<std::unique_ptr<Worker>> made;
    for (std::size_t i = 0; i < worker_count(); ++i) made.push_back(std::make_unique<Worker>());
    return made;
  }();
  std::size_t next_worker = 0;  // where the next connection goes (the accepting thread only)
  tcp::acceptor acceptor{workers.front()->io};
  std::uint16_t port = 0;
  std::string host;    // the only accepted Host header
  std::string origin;  // the only accepted Origin header
  std::string csp;

  std::mutex mutex;  // guards `stopping` and `sockets`
  bool stopping = false;
  std::map<std::string, std::weak_ptr<WsSession>> sockets;  // authenticated sockets by id
  std::uint64_t next_socket = 1;
  ConnectionRoom room;  // every connection; its cap set at start from the options and the descriptor limit
  // Bytes of bodies admitted and not yet answered, and the connections
  // reading a body now. Taken on a connection's thread; given back wherever
  // a session ends.
  std::atomic<std::size_t> body_bytes{0};
  std::atomic<std::size_t> body_readers{0};
  std::size_t max_body_readers = 0;  // set at start: the connections less the page's share
  asio::steady_timer accept_pause{workers.front()->io};  // out of descriptors, or waiting for room

  // Refusals since the last summary line.
  std::mutex refused_mutex;
  std::size_t refused = 0;
  std::string last_refused;
  std::optional<std::chrono::steady_clock::time_point> last_summary;

  // Runs `fn` on a connection's thread (`executor`); dropped once the bridge
  // is stopping.
  void post(const asio::any_io_executor& executor, std::function<void()> fn) {
    std::lock_guard lock(mutex);
    if (stopping) return;
    asio::post(executor, std::move(fn));
  }

  // Counts a refused request (wrong secret, Host or Origin, method, size,
  // header) and writes at most one summary line a minute, with the request's
  // target cut short.
  void note_refused(unsigned status, std::string_view target) {
    std::lock_guard lock(refused_mutex);
    ++refused;
    last_refused = std::to_string(status) + " " + to_valid_utf8(truncate_chars(target, k_logged_text_chars));
    const auto now = std::chrono::steady_clock::now();
    if (last_summary && now - *last_summary < k_refusal_summary_every) return;
    last_summary = now;
    append_app_log(LogLevel::Info, "bridge",
                   "refused " + std::to_string(refused) + " request(s) since the last summary; latest: " + last_refused);
    refused = 0;
  }

  std::expected<std::shared_ptr<commands::ResultChannel>, std::string> open_channel(const json::Value& ref);
  void accept();
  void admit(Worker& worker, tcp::socket socket, std::chrono::steady_clock::time_point arrived);
};

namespace {

void add_common_headers(http::fields& res) {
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

// Command answers of this size and more carry a tag of their content (ETag).
constexpr std::size_t k_tagged_answer_bytes = std::size_t{16} << 10;

// The tag of a command answer, quoted as an entity tag is: a 128-bit hash
// in hex; empty for an answer too small to be worth one. The tag only tells
// this program's own answers apart, so a fast hash serves (it is made anew
// for every store revision a reader meets). A shared answer's comes from its
// pieces' hashes, taken when each piece was made.
std::string quoted_tag(const Hash128& hash) { return fmt::format("\"{:016x}{:016x}\"", hash.high, hash.low); }

std::string answer_tag(std::string_view body) {
  if (body.size() < k_tagged_answer_bytes) return {};
  return quoted_tag(hash_text(body));
}

std::string answer_tag(const PieceText& text) {
  if (text.size() < k_tagged_answer_bytes) return {};
  return quoted_tag(text.hash());
}

// Whether an If-None-Match value names `tag`: a list of entity tags, each
// compared without its weak mark, or "*".
bool names_tag(std::string_view held, std::string_view tag) {
  while (!held.empty()) {
    const auto comma = held.find(',');
    auto one = held.substr(0, comma);
    held = comma == std::string_view::npos ? std::string_view{} : held.substr(comma + 1);
    while (!one.empty() && (one.front() == ' ' || one.front() == '\t')) one.remove_prefix(1);
    while (!one.empty() && (one.back() == ' ' || one.back() == '\t')) one.remove_suffix(1);
    if (one.starts_with("W/")) one.remove_prefix(2);
    if (one == "*" || one == tag) return true;
  }
  return false;
}

std::optional<std::string_view> field_of(const Request& req, http::field name) {
  const auto it = req.find(name);
  if (it == req.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

class WsSession : public RoomedConnection, public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(std::shared_ptr<BridgeServer::Core> core, tcp::socket socket)
      : core_(std::move(core)), ws_(std::move(socket)), auth_timer_(executor_) {
    watch(beast::get_lowest_layer(ws_).socket().native_handle());
  }

  asio::any_io_executor executor() const { return executor_; }

  void start(Request req) {
    begin_waiting();  // for its secret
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
  bool open() const override { return !closed_; }
  bool authenticated() const override { return authed_; }

  void shut_down() override {
    closed_ = true;
    asio::post(executor_, [self = shared_from_this()] {
      self->auth_timer_.cancel();
      beast::error_code ec;
      beast::get_lowest_layer(self->ws_).socket().close(ec);
    });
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
      if (!auth_message_matches(text, core_->options.secret)) return close(websocket::close_code::policy_error);
      authed_ = true;
      end_waiting();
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
  const asio::any_io_executor executor_ = ws_.get_executor();
  beast::flat_buffer buffer_;
  asio::steady_timer auth_timer_;
  std::atomic<bool> authed_ = false;
  std::atomic<bool> closed_ = false;
  bool writing_ = false;
  std::string id_;
  std::deque<std::string> queue_;
  std::size_t queued_bytes_ = 0;
};

// A result channel bound to one socket: messages are numbered and go out on
// the socket's thread in the order sent.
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
    const auto socket = socket_.lock();
    if (!socket) return;
    core_->post(socket->executor(), [socket = socket_, text = std::move(text)]() mutable {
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

class HttpSession : public RoomedConnection, public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(std::shared_ptr<BridgeServer::Core> core, Worker& worker, tcp::socket socket)
      : core_(std::move(core)), worker_(worker), stream_(std::move(socket)) {
    watch(stream_.socket().native_handle());
  }
  ~HttpSession() override {
    stop_reading_body();
    give_back_body_bytes();
  }

  asio::any_io_executor executor() const { return executor_; }

  // Reads the next request's header, with the header deadline.
  void read() {
    parser_.emplace();
    parser_->header_limit(k_max_header_bytes);
    // The size is judged from the header once the caller is known; the
    // limit for the body itself is set just before it is read.
    parser_->body_limit(boost::none);
    begin_waiting();
    stream_.expires_after(core_->options.header_timeout);
    http::async_read_header(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->on_header(ec);
    });
  }

  void shut_down() override {
    closed_ = true;
    asio::post(executor_, [self = shared_from_this()] { self->close_now(); });
  }
  bool open() const override { return !closed_; }
  bool authenticated() const override { return authed_; }

  // Sends a reply that was produced off the connection's thread (a
  // command's, a window operation's); runs on it.
  void reply(unsigned status, std::string body) { respond(json_response(request_, status, std::move(body))); }
  // A tagged command answer: 200 with the body, or 304 without it when the
  // caller holds the same answer.
  void reply_tagged(std::string body, const std::string& tag, bool unchanged) {
    auto res = unchanged ? make_response(request_, http::status::not_modified, {}, "application/json")
                         : json_response(request_, 200, std::move(body));
    res.set(http::field::etag, tag);
    respond(std::move(res));
  }
  // The same for a shared answer, sent from the kept text without a copy.
  void reply_shared(commands::SharedText text, const std::string& tag, bool unchanged) {
    if (unchanged || tag.empty()) {
      if (!unchanged) return reply(200, text->joined());  // too small to be tagged: never the case for a kept list
      auto res = make_response(request_, http::status::not_modified, {}, "application/json");
      res.set(http::field::etag, tag);
      return respond(std::move(res));
    }
    SharedResponse res{http::status::ok, request_.version()};
    res.set(http::field::content_type, "application/json");
    add_common_headers(res);
    res.set(http::field::etag, tag);
    res.keep_alive(request_.keep_alive());
    res.body() = std::move(text);
    res.prepare_payload();
    respond(std::move(res));
  }

 private:
  void on_header(beast::error_code ec) {
    end_waiting();
    if (closed_) return;
    if (ec == http::error::header_limit) {
      core_->note_refused(431, "(header too large)");
      return respond(bare_error(431, "request header too large"), true);
    }
    if (ec && ec.category() == http::make_error_code(http::error::bad_target).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message) {
      core_->note_refused(400, "(malformed request)");
      return respond(bare_error(400, "malformed request"), true);
    }
    if (ec) return close_now();  // closed, reset, or no whole header in time

    const Request& req = parser_->get();
    RequestHead head;
    head.method = std::string_view(req.method_string().data(), req.method_string().size());
    head.target = std::string_view(req.target().data(), req.target().size());
    head.host = field_of(req, http::field::host);
    head.origin = field_of(req, http::field::origin);
    head.authorization = field_of(req, http::field::authorization);
    head.websocket_upgrade = websocket::is_upgrade(req);
    head.has_body = !parser_->is_done();
    if (auto length = parser_->content_length()) head.content_length = *length;

    ScreenRules rules;
    rules.host = core_->host;
    rules.origin = core_->origin;
    rules.secret = core_->options.secret;
    rules.max_body_bytes = core_->options.max_body_bytes;
    rules.knows_command = core_->hooks.knows_command;
    screened_ = screen_request(head, rules);
    authed_ = authed_ || screened_.authenticated;

    switch (screened_.route) {
      case Route::Refused:
        core_->note_refused(screened_.status, head.target);
        return respond(error_response(req, screened_.status, screened_.error));
      case Route::Events: {
        auto ws = std::make_shared<WsSession>(core_, stream_.release_socket());
        closed_ = true;
        core_->room.track(ws);
        ws->start(parser_->release());
        return;
      }
      case Route::Asset:
        return serve_asset(req);
      case Route::Invoke:
      case Route::Window: {
        const std::uint64_t limit =
            screened_.route == Route::Invoke ? core_->options.max_body_bytes : k_max_window_body_bytes;
        if (!admit_body(limit)) {
          core_->note_refused(503, head.target);
          return respond(error_response(req, 503, "too many request bodies at once; try again shortly"));
        }
        return read_body(limit);
      }
    }
  }

  // Ends the connection, on its own thread.
  void close_now() {
    closed_ = true;
    stop_reading_body();
    // A command still running keeps its body until it answers.
    if (!command_running_) give_back_body_bytes();
    beast::error_code ec;
    stream_.socket().close(ec);
  }

  // Takes the body's share of the bytes that bodies may hold at once (its
  // declared length, else its limit), and a reader's place unless the body
  // came whole with the header; false when the bridge has no room for it.
  bool admit_body(std::uint64_t limit) {
    if (parser_->is_done()) return true;
    const auto size =
        static_cast<std::size_t>(std::min<std::uint64_t>(parser_->content_length().value_or(limit), limit));
    const bool arrived = parser_->content_length() && buffer_.size() >= size;
    // Other connections' threads take their shares at the same time: each
    // share is taken only while the total stays within its bound.
    if (size > k_small_body_bytes) {
      if (!take_share(core_->body_bytes, size, core_->options.max_body_bytes_in_flight)) return false;
    } else {
      core_->body_bytes += size;
    }
    held_body_bytes_ = size;
    if (!arrived) {
      // A slow body closed to make room gives its place back on its own
      // thread, a moment later: the place is taken now all the same.
      if (!take_share(core_->body_readers, 1, core_->max_body_readers)) {
        if (!core_->room.close_a_slow_body()) {
          give_back_body_bytes();
          return false;
        }
        ++core_->body_readers;
      }
      reading_body_ = true;
    }
    return true;
  }

  void stop_reading_body() {
    end_body();
    if (!reading_body_) return;
    reading_body_ = false;
    --core_->body_readers;
  }

  void give_back_body_bytes() {
    if (held_body_bytes_ == 0) return;
    core_->body_bytes -= held_body_bytes_;
    held_body_bytes_ = 0;
  }

  // The time a body may take to arrive: the base, and a second per MiB.
  std::chrono::milliseconds body_deadline(std::uint64_t size) const {
    return core_->options.body_timeout + std::chrono::milliseconds(size * 1000 / (std::uint64_t{1} << 20));
  }

  void read_body(std::uint64_t limit) {
    if (parser_->is_done()) return on_body({});
    stream_.expires_after(body_deadline(parser_->content_length().value_or(limit)));
    begin_body();
    if (const auto length = parser_->content_length(); length && *length <= limit) {
      return read_sized_body(static_cast<std::size_t>(*length));
    }
    parser_->body_limit(limit);
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->on_body(ec);
    });
  }

  // A body of known length goes from the socket straight into the string
  // the command receives, in reads as large as the socket has data for.
  // (The parser's way copies every byte through the read buffer, which
  // stays as small as the header was: 512-byte reads for a large body.) The
  // bytes read together with the header come first; bytes past the body
  // belong to the next request and stay in the read buffer.
  void read_sized_body(std::size_t length) {
    const std::size_t early = std::min(buffer_.size(), length);
    // Room past the end lets the arguments be parsed where they stand.
    body_.reserve(length + k_read_spare_bytes);
    // Sized without clearing: the socket reads below write the rest.
    body_.resize_and_overwrite(length, [&](char* at, std::size_t) {
      if (early > 0) std::memcpy(at, buffer_.data().data(), early);
      return length;
    });
    buffer_.consume(early);
    auto rest_of_it = [rest = length - early](const beast::error_code& ec, std::size_t done) -> std::size_t {
      return ec ? 0 : rest - done;
    };
    asio::async_read(stream_, asio::buffer(body_.data() + early, length - early), rest_of_it,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_sized_body(ec); });
  }

  void on_sized_body(beast::error_code ec) {
    stop_reading_body();
    if (closed_) return;
    if (ec) return close_now();
    request_ = parser_->release();
    parser_.reset();  // the body is read whole: nothing of it is left on the connection
    request_.body() = std::move(body_);
    hand_over();
  }

  void on_body(beast::error_code ec) {
    stop_reading_body();
    if (closed_) return;
    if (ec == http::error::body_limit) return respond(bare_error(413, "request body too large"), true);
    if (ec) return close_now();
    request_ = parser_->release();
    hand_over();
  }

  void hand_over() {
    // The screened name points into the header just released; take a copy.
    std::string name(screened_.name);
    if (screened_.route == Route::Invoke) return invoke(std::move(name));
    window_operation(std::move(name));
  }

  // An answer for a request whose header could not be read whole.
  Response bare_error(unsigned status, std::string_view text) {
    Request req;
    req.version(11);
    req.keep_alive(false);
    return error_response(req, status, text);
  }

  void invoke(std::string name) {
    commands::Call call;
    call.name = name;
    call.args_json = std::move(request_.body());
    call.open_channel = [core = core_](const json::Value& ref) { return core->open_channel(ref); };
    // The tag of the answer the caller holds: an answer with the same tag
    // goes back as 304 without its body.
    std::string held(field_of(request_, http::field::if_none_match).value_or(""));
    const std::string call_held = held;
    call.reply = [self = shared_from_this(), held = std::move(held)](commands::CommandResult result) {
      // Hashed here, on the command's thread, not on the bridge's.
      std::string tag = result ? answer_tag(*result) : std::string{};
      self->core_->post(self->executor_,
                        [self, result = std::move(result), tag = std::move(tag), held = std::move(held)]() mutable {
                          self->command_running_ = false;
                          if (self->closed_) return self->give_back_body_bytes();
                          if (result && !tag.empty()) {
                            self->reply_tagged(std::move(*result), tag, names_tag(held, tag));
                          } else if (result) {
                            self->reply(200, std::move(*result));
                          } else {
                            auto err = json_error(400, result.error());
                            self->reply(err.status, std::move(err.body));
                          }
                        });
    };
    call.reply_shared = [self = shared_from_this(), held = call_held](commands::SharedText text) {
      std::string tag = answer_tag(*text);
      self->core_->post(self->executor_,
                        [self, text = std::move(text), tag = std::move(tag), held = std::move(held)]() mutable {
                          self->command_running_ = false;
                          if (self->closed_) return self->give_back_body_bytes();
                          const bool unchanged = !tag.empty() && names_tag(held, tag);
                          self->reply_shared(std::move(text), tag, unchanged);
                        });
    };
    // A command may run for a long time; the connection waits without a deadline.
    stream_.expires_never();
    command_running_ = true;
    if (!core_->hooks.invoke || !core_->hooks.invoke(std::move(call))) {
      command_running_ = false;
      respond(error_response(request_, 404, commands::command_not_found(name)));
    }
  }

  void window_operation(std::string op) {
    if (!core_->hooks.shell) return respond(error_response(request_, 503, "no window"));
    stream_.expires_never();
    auto work = [self = shared_from_this(), op = std::move(op), body = std::move(request_.body())] {
      auto result = run_window_operation(*self->core_->hooks.shell, op, body);
      self->core_->post(self->executor_, [self, result = std::move(result)]() mutable {
        self->reply(result.status, std::move(result.body));
      });
    };
    if (core_->hooks.offload) {
      core_->hooks.offload(std::move(work));
    } else {
      work();
    }
  }

  void serve_asset(const Request& req) {
    const std::string_view target(req.target().data(), req.target().size());
    // A path that names no file is a route of the page and gets index.html:
    // such misses are normal and never logged.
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

  // Writes the answer. The connection stays for the next request only when
  // both sides want it and no unread body is left on it.
  template <class Body>
  void respond(http::response<Body> res, bool close = false) {
    const bool unread_body = parser_ && !parser_->is_done();
    if (close || unread_body) res.keep_alive(false);
    auto message = std::make_shared<http::response<Body>>(std::move(res));
    stream_.expires_after(std::chrono::seconds(60));
    http::async_write(stream_, *message,
                      [self = shared_from_this(), message, unread_body](beast::error_code ec, std::size_t written) {
                        // The call is answered: its body is gone or going.
                        self->give_back_body_bytes();
                        if (written >= k_large_answer_bytes) self->worker_.rest_after_large_answer();
                        if (ec) return self->close_now();
                        if (!message->keep_alive()) return self->finish(unread_body);
                        self->read();
                      });
  }

  // Ends the connection after its last answer. A body left unread is read
  // and dropped for a short while first: closing a socket with unread data
  // resets it, and the caller could lose the answer.
  void finish(bool unread_body) {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    if (!unread_body) return;
    begin_idling();  // nothing left to answer: it may make room for others
    stream_.expires_after(k_drain_time);
    drain();
  }

  void drain() {
    buffer_.clear();
    stream_.async_read_some(buffer_.prepare(16 * 1024), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->close_now();
      self->drain();
    });
  }

  std::shared_ptr<BridgeServer::Core> core_;
  Worker& worker_;  // the thread the connection is served on
  beast::tcp_stream stream_;
  const asio::any_io_executor executor_ = stream_.get_executor();
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Request request_;
  std::string body_;  // a body of known length while it is read
  Screened screened_;
  std::size_t held_body_bytes_ = 0;  // of the bridge's bytes in flight
  bool reading_body_ = false;                                          // holds a reader's place
  bool command_running_ = false;     // the body is with a command that has not answered
  std::atomic<bool> authed_ = false;
  std::atomic<bool> closed_ = false;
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
  Worker& worker = *workers[next_worker];
  acceptor.async_accept(worker.io, [self = shared_from_this(), &worker](beast::error_code ec, tcp::socket socket) {
    if (!self->acceptor.is_open()) return;
    if (!ec) {
      self->next_worker = (self->next_worker + 1) % self->workers.size();
      return self->admit(worker, std::move(socket), std::chrono::steady_clock::now());
    }
    const bool out_of_descriptors = ec == asio::error::no_descriptors ||
                                    ec == boost::system::errc::too_many_files_open_in_system ||
                                    ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
    if (!out_of_descriptors) return self->accept();  // one failed connection, e.g. reset while queued
    // The waiting connection stays queued and the listener stays readable:
    // trying again at once would spin. Free a descriptor when a waiting
    // connection can give one, and pause.
    self->room.make_room();
    self->note_refused(503, "(out of file descriptors)");
    self->accept_pause.expires_after(k_accept_pause);
    self->accept_pause.async_wait([self](beast::error_code wait_ec) {
      if (!wait_ec) self->accept();
    });
  });
}

// Starts serving the accepted `socket`, or waits for room for it at the
// connection cap (accepting nothing meanwhile: later callers wait in the
// listener's queue), then accepts the next.
void BridgeServer::Core::admit(Worker& worker, tcp::socket socket, std::chrono::steady_clock::time_point arrived) {
  switch (room.admit(arrived)) {
    case Admission::Admit:
      break;
    case Admission::Wait:
      accept_pause.expires_after(k_room_retry);
      accept_pause.async_wait(
          [self = shared_from_this(), &worker, socket = std::move(socket), arrived](beast::error_code ec) mutable {
            if (!ec && self->acceptor.is_open()) self->admit(worker, std::move(socket), arrived);
          });
      return;
    case Admission::Refuse: {
      // Every connection is busy with a request: this one is turned away.
      note_refused(503, "(connection limit)");
      beast::error_code ec;
      socket.close(ec);
      return accept();
    }
  }
  auto session = std::make_shared<HttpSession>(shared_from_this(), worker, std::move(socket));
  room.track(session);
  // Its first steps on its own thread, as all the others.
  asio::post(session->executor(), [session] { session->read(); });
  accept();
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

  std::optional<std::uint64_t> descriptors;
  if (rlimit limit{}; ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    descriptors = limit.rlim_cur;
  core->room.set_cap(connection_cap(core->options.max_connections, descriptors));
  core->max_body_readers = body_reader_cap(core->room.cap());
  core->port = core->acceptor.local_endpoint().port();
  core->host = "127.0.0.1:" + std::to_string(core->port);
  core->origin = "http://" + core->host;
  if (core->options.assets) core->csp = content_security_policy(*core->options.assets, core->port);
  core->accept();
  for (auto& worker : core->workers) worker->thread = std::thread([w = worker.get()] { w->io.run(); });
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
  // Posted to every socket under the lock: two events reach every page in
  // the same order.
  std::lock_guard lock(core_->mutex);
  if (core_->stopping) return;
  for (const auto& [id, weak] : core_->sockets) {
    if (auto s = weak.lock()) asio::post(s->executor(), [s, text] { s->enqueue(text); });
  }
}

void BridgeServer::stop() {
  {
    std::lock_guard lock(core_->mutex);
    if (core_->stopping) return;
    // Posted before `stopping` is set, so it is the last work the threads
    // are given: each closes its connections, then lets its thread end.
    asio::post(core_->workers.front()->io, [core = core_] {
      beast::error_code ec;
      core->acceptor.close(ec);
      core->accept_pause.cancel();
      core->room.shut_down_all();
      for (auto& worker : core->workers) {
        asio::post(worker->io, [w = worker.get()] {
          w->stopped = true;
          w->rest.cancel();
          w->work.reset();
        });
      }
    });
    core_->stopping = true;
  }
  for (auto& worker : core_->workers) {
    if (worker->thread.joinable()) worker->thread.join();
  }
  // A connection closed from another thread just before its own ended may
  // have left its last steps queued there: run them here, so that nothing
  // queued keeps a connection (and the bridge it holds) alive.
  for (bool ran = true; ran;) {
    ran = false;
    for (auto& worker : core_->workers) {
      worker->io.restart();
      ran = worker->io.poll() > 0 || ran;
    }
  }
}

}  // namespace brevanto::bridge

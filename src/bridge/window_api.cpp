/*
 * Serves one window operation per call: the body is parsed, the operation name is matched against
 * a chain of comparisons, the shell is called and its answer becomes a status with JSON text.
 * Arguments are checked before the shell is touched, so a 400 means the window was left alone.
 * Nothing is kept between calls; the shell holds all the state. Shell calls may wait on the main
 * thread or a dialog, so callers must stay off the bridge's own thread.
 */
#include "bridge/window_api.hpp"

#include "app/app_context.hpp"
#include "json/codec.hpp"
#include "json/parse.hpp"
#include "json/text_writer.hpp"
#include "platform/desktop_shell.hpp"

namespace brevanto::bridge {
namespace {

using platform::LogicalSize;

struct SizeArgs {
  double width = 0;
  double height = 0;
};
const json::Record<SizeArgs> k_size_record("SizeArgs", {json::required("width", &SizeArgs::width),
                                                         json::required("height", &SizeArgs::height)});

struct FilterArgs {
  std::string name;
  std::vector<std::string> extensions;
};
const json::Record<FilterArgs> k_filter_record("FileFilter", {json::required("name", &FilterArgs::name),
                                                               json::required("extensions", &FilterArgs::extensions)});

// Stops at the first bad filter and returns its error, so a caller never gets part of a list. An
// empty array is valid and gives no filters.
std::expected<std::vector<FilterArgs>, json::ReadError> read_filters(const json::Value& v) {
  if (!v.is_array()) return std::unexpected(json::invalid_type(v, "a sequence"));
  std::vector<FilterArgs> out;
  for (const auto& item : v) {
    auto f = json::read_record(k_filter_record, item);
    if (!f) return std::unexpected(f.error());
    out.push_back(std::move(*f));
  }
  return out;
}

JsonReply ok(std::string body) { return {200, std::move(body)}; }
JsonReply null_reply() { return ok("null"); }

// For operations that only succeed or fail: success answers 200 with null, failure 500 with the
// shell's own text.
JsonReply from(const std::expected<void, std::string>& r) {
  return r ? null_reply() : json_error(500, r.error());
}

// An empty body counts as {}, so operations without arguments can be called with no body at all.
std::expected<json::Value, JsonReply> parse_body(std::string_view body) {
  auto v = json::parse_json(body.empty() ? std::string_view("{}") : body);
  if (!v) return std::unexpected(json_error(400, "invalid body: " + v.error().message()));
  return std::move(*v);
}

// The outer result says whether the size was valid, the inner optional whether one was given. With
// allow_null false each success holds a value, which set_size relies on when it dereferences
// twice.
std::expected<std::optional<LogicalSize>, JsonReply> read_size(const json::Value& v, bool allow_null) {
  if (allow_null && v.is_null()) return std::optional<LogicalSize>{};
  auto s = json::read_record(k_size_record, v);
  if (!s) return std::unexpected(json_error(400, "invalid size: " + s.error().text));
  // Written as !(x > 0) so that NaN is refused along with zero and negatives. The upper bound is
  // inclusive: 100000 by 600 passes, 100001 by 600 answers 400.
  if (!(s->width > 0) || !(s->height > 0) || s->width > 100000 || s->height > 100000) {
    return std::unexpected(json_error(400, "invalid size: width and height must be positive"));
  }
  return std::optional<LogicalSize>(LogicalSize{s->width, s->height});
}

std::string size_json(platform::PhysicalSize s) {
  return "{\"width\":" + std::to_string(s.width) + ",\"height\":" + std::to_string(s.height) + "}";
}

}  // namespace

// Going through the JSON string writer keeps the body valid even when the text contains quotes, as
// the messages with {"url": text} do.
JsonReply json_error(unsigned status, std::string_view text) {
  std::string body;
  json::append_json_string(body, text);
  return {status, std::move(body)};
}

JsonReply run_window_operation(platform::DesktopShell& shell, std::string_view op, std::string_view body_text) {
  // Parsed before the name is looked at, so malformed JSON answers 400 even for an unknown
  // operation or one that ignores its body.
  auto body = parse_body(body_text);
  if (!body) return body.error();

  if (op == "is_maximized") {
    auto r = shell.is_maximized();
    return r ? ok(*r ? "true" : "false") : json_error(500, r.error());
  }
  if (op == "inner_size") {
    auto r = shell.inner_size();
    return r ? ok(size_json(*r)) : json_error(500, r.error());
  }
  if (op == "current_monitor") {
    auto r = shell.current_monitor();
    if (!r) return json_error(500, r.error());
    // Two levels again: the outer result is the query's failure, the inner one a query that worked
    // but found no monitor, which answers null.
    if (!*r) return null_reply();
    const auto& m = **r;
    json::TextWriter w;
    w.begin_object();
    w.key("name");
    w.string(m.name);
    w.key("position");
    w.begin_object();
    w.key("x");
    w.signed_int(m.x);
    w.key("y");
    w.signed_int(m.y);
    w.end_object();
    w.key("size");
    // Already JSON text, so it goes in raw; written as a string it would reach the page quoted
    // instead of as an object.
    w.raw(size_json(m.size));
    w.key("scaleFactor");
    w.number(m.scale_factor);
    w.end_object();
    return ok(w.take());
  }
  if (op == "set_size") {
    auto s = read_size(*body, false);
    return s ? from(shell.set_size(**s)) : s.error();
  }
  if (op == "set_min_size" || op == "set_max_size") {
    // Null is let through here and reaches the shell as an empty optional.
    auto s = read_size(*body, true);
    if (!s) return s.error();
    return from(op == "set_min_size" ? shell.set_min_size(*s) : shell.set_max_size(*s));
  }
  if (op == "set_resizable") {
    // A body that is not an object is given end() as well, so one check covers it, a missing key
    // and, after those, a wrong type.
    const auto it = body->is_object() ? body->find("resizable") : body->end();
    if (it == body->end() || !it->is_boolean()) return json_error(400, "invalid body: expected {\"resizable\": bool}");
    return from(shell.set_resizable(it->get<bool>()));
  }
  if (op == "app_version") {
    std::string out;
    json::append_json_string(out, k_app_identity.version);
    return ok(out);
  }
  if (op == "has_file_dialog") return ok(shell.has_file_dialog() ? "true" : "false");
  if (op == "open_file_dialog") {
    if (!body->is_object()) return json_error(400, "invalid body: expected an object");
    platform::OpenFileDialog dialog;
    // A key is accepted only with its expected type: {"multiple": 1} falls to the last branch and
    // is refused as unexpected `multiple`. Keys left out keep the dialog's defaults.
    for (const auto& [key, value] : body->items()) {
      if (key == "title" && value.is_string()) {
        dialog.title = value.get<std::string>();
      } else if (key == "multiple" && value.is_boolean()) {
        dialog.multiple = value.get<bool>();
      } else if (key == "directory" && value.is_boolean()) {
        dialog.directory = value.get<bool>();
      } else if (key == "filters") {
        auto filters = read_filters(value);
        if (!filters) return json_error(400, "invalid filters: " + filters.error().text);
        for (auto& f : *filters) dialog.filters.push_back({std::move(f.name), std::move(f.extensions)});
      } else {
        return json_error(400, "invalid body: unexpected `" + key + "`");
      }
    }
    auto paths = shell.open_file_dialog(dialog);
    // No list and an empty list both answer null, which also guarantees that front() below has an
    // element.
    if (!paths || paths->empty()) return null_reply();
    std::string out;
    // The reply's shape follows the request, not the number of paths: one chosen file answers a
    // bare string without `multiple`, and a one-element array with it.
    if (!dialog.multiple) {
      json::append_json_string(out, paths->front());
      return ok(out);
    }
    out = "[";
    for (std::size_t i = 0; i < paths->size(); ++i) {
      if (i) out += ',';
      json::append_json_string(out, (*paths)[i]);
    }
    out += ']';
    return ok(out);
  }
  if (op == "announce") {
    const auto it = body->is_object() ? body->find("text") : body->end();
    if (it == body->end() || !it->is_string()) return json_error(400, "invalid body: expected {\"text\": text}");
    return from(shell.announce(it->get_ref<const std::string&>()));
  }
  if (op == "open_url") {
    const auto it = body->is_object() ? body->find("url") : body->end();
    if (it == body->end() || !it->is_string()) return json_error(400, "invalid body: expected {\"url\": text}");
    const auto url = it->get<std::string>();
    // Must come before the shell call, which receives the text unchanged.
    if (!opener_allows(url)) return json_error(403, "url not allowed: only http, https, mailto and tel links open");
    return from(shell.open_url(url));
  }
  return json_error(404, "unknown window operation " + std::string(op));
}

}  // namespace brevanto::bridge

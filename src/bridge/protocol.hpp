// The UI bridge as the page sees it: the wire protocol between the web UI and
// the program. The page's command client is the only code that speaks it.
//
// The bridge listens on http://127.0.0.1:<port>/ only. Every request must
// name that address as its Host; a request that carries an Origin must carry
// exactly http://127.0.0.1:<port>. Anything else is refused with 403. The
// bridge sends no CORS headers, so no other origin can read an answer.
//
// The secret: 64 lower-case hex characters, new at every launch. The desktop
// window receives it from an injected script as window.__BREVANTO_SECRET__;
// a browser finds it in the page address's fragment, "#secret=<secret>".
// Every call below except the UI files needs it; a call without it, or with
// another, gets 401 and runs nothing.
//
// Every refusal (401, 403, 404 for an unknown command, 405, 413) is decided
// from the request's header and sent before any of its body is read; a body
// is only read for a call that carried the secret. A header over 16 KiB gets
// 431, and a connection that sends no whole header within 10 s is closed.
//
// GET /<path>
//   The embedded UI files. A path that names no file (a route of the page)
//   yields /index.html. No secret needed: the files are public.
//
// POST /invoke/<command>
//   Authorization: Bearer <secret>; body: the argument object as JSON
//   (empty means {}). 200 with the command's JSON result (null for none); any
//   failure is a JSON string holding the error text, with 404 for an
//   unknown command and 400 for everything else. An answer of 16 KiB or more
//   carries ETag: "<tag of its content>"; a call that sends If-None-Match
//   with that tag gets 304 with the tag and no body while the answer is the
//   same (the command runs all the same).
//
// GET /events (WebSocket)
//   Browsers cannot set headers on a WebSocket, so its first message must be
//   {"auth":"<secret>"}; without it the bridge closes the socket within 5 s.
//   The bridge then answers {"ready":true,"socket":"<socket id>"} and sends:
//     {"event":"<name>","payload":<JSON>}               program and window events
//     {"channel":<n>,"index":<i>,"message":<JSON>}       a result channel's message
//     {"channel":<n>,"index":<i>,"end":true}             the channel's end
//   in the order they were produced. A command that streams (the latency
//   commands) takes its channel as the argument {"socket":"<socket id>",
//   "channel":<n>} under `onResult`, n being any number the page picks; its
//   messages arrive, numbered from 0, on that socket before its reply.
//
// POST /window/<operation>
//   The page's operations on its own window (secret needed; JSON body and
//   answer as for commands; sizes in pixels, logical where set, physical
//   where read):
//     is_maximized      {}                          -> true | false
//     inner_size        {}                          -> {"width","height"}
//     current_monitor   {}                          -> null | {"name","position":{"x","y"},
//                                                       "size":{"width","height"},"scaleFactor"}
//     set_size          {"width","height"}          -> null
//     set_min_size      {"width","height"} | null   -> null
//     set_max_size      {"width","height"} | null   -> null
//     set_resizable     {"resizable": bool}         -> null
//     app_version       {}                          -> "1.0.47"
//     has_file_dialog   {}                          -> true | false (no window: the page reads files itself)
//     open_file_dialog  {"title"?,"multiple"?,"directory"?,
//                        "filters"?:[{"name","extensions":[..]}]}
//                                                   -> null (cancelled) | path | [paths] when multiple
//     open_url          {"url"}                     -> null; only http, https, mailto and tel
//     announce          {"text"}                    -> null; the window's screen reader says the
//                                                      text politely (what the page's status region
//                                                      says; no window: nothing is said)
//   Resizes arrive as the event "window:resized" with {"width","height"}.
#pragma once
#include <string_view>

namespace brevanto::bridge {

inline constexpr std::string_view k_invoke_prefix = "/invoke/";
inline constexpr std::string_view k_window_prefix = "/window/";
inline constexpr std::string_view k_events_path = "/events";

}  // namespace brevanto::bridge

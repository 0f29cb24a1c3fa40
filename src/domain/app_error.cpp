/*
 * Turns error values into display text and, for four kinds, such text back into an error value.
 * The prefixes in app_error_from_message repeat the wording of format_app_error, so a change to
 * one must be made in both. System failures enter as Io errors, with errno values going through
 * the error_code form.
 */
#include "domain/app_error.hpp"

#include <utility>

namespace brevanto {

std::string format_app_error(const AppError& e) {
  switch (e.kind) {
    case AppErrorKind::SubscriptionParse: return "subscription parse error: " + e.text;
    case AppErrorKind::UnsupportedProxyType: return "unsupported proxy type: " + e.text;
    // The only kind that uses both texts: name "a" and reason "no port" give "invalid proxy entry
    // 'a': no port".
    case AppErrorKind::InvalidProxyEntry: return "invalid proxy entry '" + e.text + "': " + e.reason;
    case AppErrorKind::EmptySubscription: return "empty subscription content";
    case AppErrorKind::NoProxiesFound: return "no proxies found in subscription";
    case AppErrorKind::TooManyProxyEntries: return "订阅包含的代理条目超过上限 " + std::to_string(e.limit);
    case AppErrorKind::Fetch: return "fetch failed: " + e.text;
    case AppErrorKind::Io: return "io error: " + e.text;
    case AppErrorKind::NotFound: return "item not found: " + e.text;
    case AppErrorKind::Storage: return "storage error: " + e.text;
    case AppErrorKind::Config: return "config error: " + e.text;
    case AppErrorKind::Core: return "core error: " + e.text;
  }
  return {};
}

std::string AppError::message() const { return format_app_error(*this); }

AppError app_error_from_io(const std::error_code& ec) { return AppError::io(ec.message()); }

// errno holds POSIX values, which the generic category describes on every platform; on Windows the
// system category would read them as Win32 codes.
AppError app_error_from_errno(int err) { return app_error_from_io(std::error_code(err, std::generic_category())); }

AppError app_error_from_message(std::string_view message) {
  constexpr std::pair<std::string_view, AppErrorKind> k_forms[] = {{"io error: ", AppErrorKind::Io},
                                                                   {"storage error: ", AppErrorKind::Storage},
                                                                   {"config error: ", AppErrorKind::Config},
                                                                   {"core error: ", AppErrorKind::Core}};
  // The prefix is cut off because message() puts it back: "io error: disk full" becomes Io with
  // "disk full".
  for (const auto& [prefix, kind] : k_forms)
    if (message.starts_with(prefix)) return {kind, std::string(message.substr(prefix.size()))};
  return AppError::core(std::string(message));
}

}  // namespace brevanto

// The error value of the domain operations. A failing command hands its
// message() to the UI unchanged.
#pragma once
#include <cstdint>
#include <string>
#include <system_error>

namespace brevanto {

enum class AppErrorKind {
  SubscriptionParse,
  UnsupportedProxyType,
  InvalidProxyEntry,
  EmptySubscription,
  NoProxiesFound,
  TooManyProxyEntries,
  Fetch,
  Io,
  NotFound,
  Storage,
  Config,
  Core,
};

// Most share-link entries one import may hold.
inline constexpr std::uint64_t k_max_proxy_entries = 10000;

struct AppError {
  AppErrorKind kind = AppErrorKind::Core;
  std::string text;          // the carried text; the entry's name for InvalidProxyEntry
  std::string reason;        // InvalidProxyEntry only
  std::uint64_t limit = 0;   // TooManyProxyEntries only

  std::string message() const;
  bool operator==(const AppError&) const = default;

  static AppError subscription_parse(std::string text) { return {AppErrorKind::SubscriptionParse, std::move(text)}; }
  static AppError unsupported_proxy_type(std::string text) {
    return {AppErrorKind::UnsupportedProxyType, std::move(text)};
  }
  static AppError invalid_proxy_entry(std::string name, std::string reason) {
    return {AppErrorKind::InvalidProxyEntry, std::move(name), std::move(reason)};
  }
  static AppError empty_subscription() { return {AppErrorKind::EmptySubscription}; }
  static AppError no_proxies_found() { return {AppErrorKind::NoProxiesFound}; }
  static AppError too_many_proxy_entries(std::uint64_t limit) {
    return {AppErrorKind::TooManyProxyEntries, {}, {}, limit};
  }
  static AppError fetch(std::string text) { return {AppErrorKind::Fetch, std::move(text)}; }
  static AppError io(std::string text) { return {AppErrorKind::Io, std::move(text)}; }
  static AppError not_found(std::string id) { return {AppErrorKind::NotFound, std::move(id)}; }
  static AppError storage(std::string text) { return {AppErrorKind::Storage, std::move(text)}; }
  static AppError config(std::string text) { return {AppErrorKind::Config, std::move(text)}; }
  static AppError core(std::string text) { return {AppErrorKind::Core, std::move(text)}; }
};

// The message text of each kind, with the carried values put in unchanged.
std::string format_app_error(const AppError& error);

// The error whose message() is `message`, for texts that crossed a boundary
// as display text: the io, storage, config and core forms get their kind
// back, any other text becomes a core error carrying it whole.
AppError app_error_from_message(std::string_view message);

// An input/output failure of the system, as the Io kind carrying the system's
// own description of it.
AppError app_error_from_io(const std::error_code& ec);
AppError app_error_from_errno(int err);

}  // namespace brevanto

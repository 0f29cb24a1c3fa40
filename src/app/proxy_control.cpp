/*
 * Answers every proxy request without touching the state it is given, all transitions sharing one
 * fixed error text.
 */
#include "app/proxy_control.hpp"

namespace brevanto {
namespace {

constexpr std::string_view k_no_runtime = "proxy runtime unavailable";

class AbsentProxyControl final : public ProxyControl {
 public:
  bool core_running(AppState&) override { return false; }
  std::expected<void, std::string> start(AppState&, const ResourceDir&, bool) override { return refuse(); }
  std::expected<void, std::string> stop(AppState&) override { return refuse(); }
  // Also answers restart_unseen, whose inherited default calls this.
  std::expected<void, std::string> restart(AppState&, const ResourceDir&) override { return refuse(); }
  std::expected<void, std::string> set_capture_mode(AppState&, CaptureMode, const ResourceDir&) override {
    return refuse();
  }

 private:
  static std::expected<void, std::string> refuse() { return std::unexpected(std::string(k_no_runtime)); }
};

}  // namespace

ProxyControl& absent_proxy_control() {
  // Built once, on the first call, even if threads race; it has no fields, so callers can share it
  // without a lock.
  static AbsentProxyControl absent;
  return absent;
}

}  // namespace brevanto

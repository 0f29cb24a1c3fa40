// Text from outside that the log and the proxy discovery read: proxy
// settings from the environment and the desktop, user-typed level names, and
// core log files. None of it may crash, and each reader keeps its promises.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/unicode_space.hpp"
#include "http/upstream_proxy.hpp"
#include "log/app_log.hpp"
#include "log/app_log_files.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::string_view trimmed = brevanto::trim_unicode_space(text);
  if (trimmed.data() < text.data() || trimmed.data() + trimmed.size() > text.data() + text.size()) std::abort();
  if (brevanto::trim_unicode_space(trimmed) != trimmed) std::abort();

  (void)brevanto::parse_log_level(text);

  if (auto url = brevanto::http::parse_proxy_server(text); url && !url->starts_with("http://")) std::abort();

  const std::string redacted = brevanto::http::redact_proxy_url(text);
  if (redacted.size() > text.size() + 4) std::abort();

  // Lines joined again give the text back, up to the carriage returns taken
  // off before line feeds.
  std::string joined;
  for (const auto& line : brevanto::split_log_lines(text)) {
    if (line.find('\n') != std::string::npos) std::abort();
    joined += line;
  }
  std::string expected;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') continue;
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    expected += text[i];
  }
  if (joined != expected) std::abort();
  return 0;
}

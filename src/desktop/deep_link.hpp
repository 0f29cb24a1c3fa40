// Deep links and second launches. A link with one of the program's schemes
// reaches it at launch, from the desktop while it runs, or as the argument of
// a second launch; each way ends in the pending-import list, the main window
// brought forward and the event `deep-link-urls` to the page.
#pragma once
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brevanto {

class AppHandle;
namespace platform {
struct SecondLaunch;
}

inline constexpr std::size_t k_max_deep_link_bytes = 8192;
inline constexpr std::size_t k_max_deep_links = 8;

// The URL as a URL parser writes it back: surrounding blanks and controls
// removed, tabs and line breaks dropped, the scheme lower-cased, and bytes
// outside URL syntax percent-encoded. Nothing when the text is no URL.
std::optional<std::string> normalize_url(std::string_view text);

// The texts of the parsable URLs among `raw`, in order.
std::vector<std::string> url_texts(std::span<const std::string> raw);

// Drops texts longer than 8192 bytes, then keeps the first eight.
std::vector<std::string> limit_deep_link_texts(std::vector<std::string> texts);

// The deep links a launch carries: its arguments that are URLs of a
// registered scheme, in order.
std::vector<std::string> launch_urls(std::span<const std::string> args);

// The start-up URL list from the launch's URLs.
std::vector<std::string> startup_deep_link_texts(std::span<const std::string> launch);

// Links opened while the program runs: queue them, show the window, tell the page.
void on_deep_link(AppHandle& app, std::span<const std::string> urls);

// A second launch: a single argument that is a URL of a registered scheme
// becomes a deep link; in every case the main window comes forward.
void on_second_instance(AppHandle& app, const platform::SecondLaunch& launch);

// Body of the thread start-up starts when launched with links: waits 500 ms
// so the page can listen, shows the window and sends the event.
void announce_startup_deep_links(AppHandle& app, std::vector<std::string> urls);

// The `deep-link-urls` payload: a JSON array of the texts.
std::string deep_link_payload(std::span<const std::string> urls);

}  // namespace brevanto

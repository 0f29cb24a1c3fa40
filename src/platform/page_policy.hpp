// Which addresses the main window may show: the program's own page from the
// bridge, nothing else. Every other navigation is refused inside the window;
// a link the user followed goes to the browser instead (when the opener's
// scope allows it).
#pragma once
#include <string_view>

namespace brevanto::platform {

// True for the origin itself and any path, query or fragment under it, and
// for about:blank; false for every other scheme, host or port, including
// look-alikes such as "http://127.0.0.1:8080.evil.example/" for the origin
// "http://127.0.0.1:8080".
bool is_own_page(std::string_view url, std::string_view origin);

}  // namespace brevanto::platform

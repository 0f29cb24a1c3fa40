// The page's operations on its own window, as the bridge serves them under
// /window/<operation> (see protocol.hpp): JSON in, JSON out.
#pragma once
#include <string>
#include <string_view>

namespace brevanto::platform {
class DesktopShell;
}

namespace brevanto::bridge {

struct JsonReply {
  unsigned status = 200;
  std::string body;  // JSON text: the result, or the error as a JSON string
};

// Runs one window operation with its JSON body; an unknown operation is 404,
// a bad body 400, a URL outside the opener's scope 403.
JsonReply run_window_operation(platform::DesktopShell& shell, std::string_view operation, std::string_view body);

// The error reply: `text` as a JSON string.
JsonReply json_error(unsigned status, std::string_view text);

}  // namespace brevanto::bridge

// The page side of the bridge (bridge.h), injected before the page's own scripts. The script
// itself is ui/shell/ipc.js, compiled in by quarnel-embed.
#include <fmt/format.h>

#include "shell/bridge.h"
#include "shell/embedded.h"

namespace quarnel::shell {

std::string ipc_page_script(bool replaceable) {
  // The file is one function expression, as prettier ends it: with a semicolon.
  std::string_view body = embedded::shell_script("ipc.js");
  while (!body.empty() && (body.back() == ';' || body.back() == '\n' || body.back() == ' '))
    body.remove_suffix(1);
  return fmt::format("({})({});\n", body, replaceable);
}

}  // namespace quarnel::shell

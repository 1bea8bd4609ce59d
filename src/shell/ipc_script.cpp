// The page side of the bridge (bridge.h), injected before the page's own scripts. The script
// itself is ui/shell/ipc.js, compiled in by quarnel-embed.
#include <fmt/format.h>

#include "shell/bridge.h"
#include "shell/embedded.h"

namespace quarnel::shell {

std::string ipc_page_script(bool replaceable) {
  // The file is one function expression. Run in a block, its name stays out of the page's.
  return fmt::format("{{\nconst install =\n{}\ninstall({});\n}}\n",
                     embedded::shell_script("ipc.js"), replaceable);
}

}  // namespace quarnel::shell

#include "core/commands/command_table.h"

namespace quarnel::commands {

void register_preset_commands(CommandTable& table) { (void)table; }

}  // namespace quarnel::commands

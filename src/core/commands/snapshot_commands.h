// The snapshot store commands: each hands its arguments unchanged to the store operation of
// the same purpose (see core/snapshot/snapshot.h). All run synchronously on the main thread
// and take no lock.
#pragma once

#include "core/commands/command_table.h"

namespace quarnel::commands {

// list_snapshots {"sessionFolder"} -> [Snapshot, ...]
// save_snapshot {"sessionFolder", "snapshot", "overwrite"} -> null
// delete_snapshot {"sessionFolder", "name"} -> null
// rename_snapshot {"sessionFolder", "oldName", "newName"} -> null
void register_snapshot_commands(CommandTable& table);

}  // namespace quarnel::commands

/*
 * Registers four synchronous snapshot commands. Each reads "sessionFolder", checks it with
 * snapshot::check_folder, then reads its other arguments and calls the matching store operation.
 * list_snapshots replies with a JSON array of snapshots; the other three reply null.
 */
#include "core/commands/snapshot_commands.h"

#include "core/snapshot/snapshot.h"

namespace quarnel::commands {

void register_snapshot_commands(CommandTable& table) {
  table.add_sync("list_snapshots", [](Context& ctx) -> Reply {
    auto folder = QARG(ctx.args.text("sessionFolder"));
    // The folder is checked before any other argument is read. So a bad folder is reported even
    // when the other arguments are missing or malformed.
    QCMD(snapshot::check_folder(folder));
    auto list = QCMD(snapshot::load_all(folder));
    std::string out;
    json::Writer w(out);
    w.begin_array();
    for (const snapshot::Snapshot& s : list) snapshot::write_json(w, s);
    w.end_array();
    return out;
  });
  table.add_sync("save_snapshot", [](Context& ctx) -> Reply {
    auto folder = QARG(ctx.args.text("sessionFolder"));
    QCMD(snapshot::check_folder(folder));
    const json::Value* raw = QARG(ctx.args.value("snapshot"));
    auto snap = snapshot::read_snapshot(*raw);
    // A snapshot that fails to parse is refused under the argument name "snapshot" before
    // "overwrite" is read.
    if (!snap) return refusal_reply(ctx.args.invalid("snapshot", snap.error()));
    auto overwrite = QARG(ctx.args.boolean("overwrite"));
    QCMD(snapshot::save(folder, std::move(*snap), overwrite));
    return std::string("null");
  });
  table.add_sync("delete_snapshot", [](Context& ctx) -> Reply {
    auto folder = QARG(ctx.args.text("sessionFolder"));
    QCMD(snapshot::check_folder(folder));
    auto name = QARG(ctx.args.text("name"));
    QCMD(snapshot::remove(folder, name));
    return std::string("null");
  });
  table.add_sync("rename_snapshot", [](Context& ctx) -> Reply {
    auto folder = QARG(ctx.args.text("sessionFolder"));
    QCMD(snapshot::check_folder(folder));
    auto old_name = QARG(ctx.args.text("oldName"));
    auto new_name = QARG(ctx.args.text("newName"));
    QCMD(snapshot::rename(folder, old_name, new_name));
    return std::string("null");
  });
}

}  // namespace quarnel::commands

// lomber: the memory folder view.
//
// What the memory store keeps for an agent, shown as a folder tree:
//   context/{episodic,semantic,procedural,working}/<stamp>_<id8>.json
//   documents/{knowledge,references}/<file name>  (Doc_<id8>.md without one)
//   checkpoints/{snapshots,sessions}/Checkpoint_<stamp>_<id8>.json
//   logs/{activity,errors}/Log_<stamp>_<id8>.txt
//   agents/<agent id>/{context, stats.json}
// <stamp> is an entry's "created_at" cut to 19 characters with ":" made "-".
//
// Files:
//   records.cpp  `FolderType`, `AccessLevel`, `FolderPermissions`, `FileNode`
//                and `FOLDER_PERMISSIONS`, made once per process
//   view.cpp     the class `LocalLomber`: constructor, `_create_node`,
//                `list_dir`, the four converters and `check_permission`
//   files.cpp    `read_file`, `write_file`, `delete_file`, `get_stats`
//
// State: only `store`, the memory store handed to the constructor (any object
// with the store's methods; never type-tested, owned or replaced).  The view
// writes no file, keeps no cache and takes no lock: every operation runs on
// the caller's thread and makes at most the store calls its folder needs.
#pragma once

#include <nanobind/nanobind.h>

namespace brivane::lomber {

namespace nb = nanobind;

struct LocalLomber {
    nb::object store;
};

LocalLomber& lomber_of(nb::handle self);

// ---------------------------------------------------------------- records.cpp

// The module's load-time objects, made by the first load of the module and
// re-exported by later loads under another package name, so that every
// `LocalLomber` answers from the same permission table.
struct Records {
    nb::object folder_type, access_level, folder_permissions, file_node;
    nb::dict folder_permissions_table;
};
const Records& records();
void bind_records(nb::module_& m);

// ---------------------------------------------------------------- view.cpp

// A node map after the argument tests of `_create_node` (`is_dir` already
// tested for truth).
nb::dict create_node_here(nb::handle name, bool is_dir, nb::handle path, nb::handle size, nb::handle date,
                          nb::handle content_type, nb::handle id);
// The same, made by the view's `_create_node` when a listing of a view that
// replaced it runs on this thread (view.cpp).
nb::object create_node(nb::handle name, bool is_dir, nb::handle path, nb::handle size, nb::handle date,
                       nb::handle content_type, nb::handle id);
// path.strip("/").split("/") of an exact str; the first part lower-cased
// separately by the callers.
nb::list split_path(nb::handle path);

void bind_lomber(nb::module_& m);
void bind_view(nb::class_<LocalLomber>& cls);
void bind_files(nb::class_<LocalLomber>& cls);

}  // namespace brivane::lomber

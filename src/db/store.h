#pragma once
// Start-up of the store: schema, upgrades of databases written by earlier versions, the first-run seed
// and the renames of legacy names; and the guard that tells which process owns a shared data folder.
#include <string>

#include "db/connection.h"

namespace nimbra::db {

// Creates the data layout and every missing table, index and column, completes stored models from the
// presets, upgrades the stored settings, seeds "proj-default" with a first conversation and its welcome
// message when no project exists, and renames legacy names and roots. One transaction; throws on
// failure (nothing of it is kept). Called once by the start-up hook, before any other record operation.
void init_db();

// Moves project roots that begin with `old_prefix` (as a whole path element) below `new_prefix`,
// replacing only the leading prefix; compared exactly (or ignoring ASCII case). Returns rows changed.
int64_t move_legacy_roots(Connection& conn, const std::string& old_prefix, const std::string& new_prefix,
                          bool ignore_case);

// Takes an advisory exclusive lock on nimbra.lock beside the store file (data_root()/nimbra.lock), held (and never
// inherited by children) for the life of the process. True when this process owns the data folder, false when another
// running process holds it; repeated calls give the first answer. The start-up hook marks runs left
// "running" as interrupted only when it owns the folder, so a second process never touches the live
// runs of the first. Any thread.
bool acquire_instance_lock();

}  // namespace nimbra::db

#pragma once
// The store in one SQLite file: WAL, every commit synced (FULL), prepared
// statements only, the schema brought up to date on opening.

#include "ballotbox/store.h"

#include <memory>
#include <string>

namespace ballotbox {

// Opens (making it if need be) the store at path; throws store_error.
std::unique_ptr<store> open_sqlite_store(const std::string& path);

} // namespace ballotbox

#pragma once
// The store in one SQLite file: WAL, every commit synced (FULL), prepared
// statements only, the schema brought up to date on opening.

#include "ballotbox/store.h"

#include <memory>
#include <string>

namespace ballotbox {

// Opens (making it if need be) the store at path; throws store_error.
std::unique_ptr<store> open_sqlite_store(const std::string& path);

// "" when path is a store of this program, of a schema it reads and
// undamaged; else why not.
std::string check_sqlite_store_file(const std::string& path);

// A copy of the store at path as it was at one moment, into the new file
// copy (mode 0600, one file, no journal), made while boxes go on writing
// to it: "" or why not.
std::string backup_sqlite_store(const std::string& path, const std::string& copy);

// Puts the copy in place of the store at path, which no box or command may
// have open; the store as it was is kept, its name in kept: "" or why not.
std::string restore_sqlite_store(const std::string& path, const std::string& copy, std::string& kept);

// The secret's check value a store file records; "" when none.
std::string recorded_secret_check(const std::string& path);

} // namespace ballotbox

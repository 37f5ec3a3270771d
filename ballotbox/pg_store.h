#pragma once
// The store in PostgreSQL, for several boxes at once: every decision in a
// transaction of the database, none in a box's memory, so that any box can
// answer any request. A lost connection is made again on the next request.

#include "ballotbox/store.h"

#include <functional>
#include <memory>
#include <string>

namespace ballotbox {

// Connects with a libpq connection string; while the database cannot be
// reached, says so once through `waiting` and tries again every second
// (none: throws store_error at once).
std::unique_ptr<store> open_postgresql_store(const std::string& connection,
                                             const std::function<void(const std::string&)>& waiting = {});

} // namespace ballotbox

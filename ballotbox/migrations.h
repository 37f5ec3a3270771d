#pragma once
// A store's schema as the steps that made it: step N brings a database
// from version N-1 to N, and none is ever changed once released.

#include <string_view>
#include <vector>

namespace ballotbox {

struct migration {
    std::string_view name; // its file, "001_first.sql"
    std::string_view sql;
};

const std::vector<migration>& sqlite_migrations();
const std::vector<migration>& postgresql_migrations();

} // namespace ballotbox

#pragma once
// What the ballot box's tests share: ballots made from a few ratings, the
// stores a test runs on, and one PostgreSQL cluster a test program starts
// when it first needs it.

#include "ballot/ballot_file.h"
#include "postgres_cluster.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace test_support {

// A ballot of this handle with one block a rating (-1: none), each with
// the comment when one is given.
inline std::string ballot_of(const std::string& handle, std::vector<int> ratings, const std::string& comment = {})
{
    ballot::ballot_contents c;
    c.handle = handle;
    for (int r : ratings) {
        ballot::ballot_block b;
        b.rating = static_cast<std::int8_t>(r);
        if (!comment.empty())
            b.rows.push_back(comment);
        c.blocks.push_back(b);
    }
    return ballot::format_ballot(c);
}

enum class store_kind { sqlite, postgresql };

inline std::string kind_name(const testing::TestParamInfo<store_kind>& info)
{
    return info.param == store_kind::sqlite ? "sqlite" : "postgresql";
}

// One cluster for the test program, started when a test first needs it.
inline postgres_cluster& cluster()
{
    static const std::unique_ptr<postgres_cluster> c = std::make_unique<postgres_cluster>();
    return *c;
}

} // namespace test_support

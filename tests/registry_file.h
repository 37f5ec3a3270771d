#pragma once
// The build's programs.json (written from pack/programs.json when the build
// is configured): every program of the pack and how a test runs it to its
// end. The per-program tests are instantiated from it, one case a row.

#include <nlohmann/json.hpp>

#include <fstream>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace registry_file {

struct program {
    std::string name;
    bool in_menu = false;
    bool in_pack_list = false;            // the bundled nxv.dat lists it
    bool runs_alone = false;              // no list beside it, no arguments: its script is all it needs
    std::vector<std::string> native_args; // what its binary needs first to run as its row
    std::string start;                    // script lines until its own picture runs
    std::string ending;                   // script lines that end it, waiting until it has ended
    int status = 0;                       // its exit status then
    bool list = false;                    // wants an entry list beside it
    std::vector<std::string> args;        // its own arguments in a test run
    bool text_only = false;               // shows text screens only
};

inline std::vector<program> read()
{
    std::ifstream in(STARFIELD_REGISTRY_FILE);
    if (!in)
        throw std::runtime_error(std::string("no registry at ") + STARFIELD_REGISTRY_FILE);
    std::stringstream text;
    text << in.rdbuf();
    const nlohmann::json json = nlohmann::json::parse(text.str());
    std::vector<program> out;
    for (const nlohmann::json& row : json.at("programs")) {
        const nlohmann::json& test = row.at("test");
        out.push_back({row.at("name"), row.at("in_menu"), row.at("in_pack_list"), row.at("runs_alone"),
                       row.at("native_args"), test.at("start"), test.at("ending"), test.at("status"), test.at("list"),
                       test.at("args"), test.at("screens") == "text"});
    }
    return out;
}

inline const std::vector<program>& programs()
{
    static const std::vector<program> rows = read();
    return rows;
}

// The rows a test takes, for testing::ValuesIn.
template <typename Pick> std::vector<program> programs_where(Pick pick)
{
    std::vector<program> out;
    for (const program& p : programs())
        if (pick(p))
            out.push_back(p);
    return out;
}

// A case shows as its program's name.
inline void PrintTo(const program& p, std::ostream* out)
{
    *out << p.name;
}

// A case's name: the program's.
struct name_of {
    template <typename Info> std::string operator()(const Info& info) const { return info.param.name; }
};

// The arguments joined for a shell's command line, each followed by a space.
inline std::string joined(const std::vector<std::string>& args)
{
    std::string out;
    for (const std::string& a : args)
        out += a + " ";
    return out;
}

} // namespace registry_file

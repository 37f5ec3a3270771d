/*
 * Reads the list in pairs of lines, so equal indexes in titles and paths make one entry.
 */
#include "ballot/entry_list.h"

#include "platform/dos/text_file.h"

namespace ballot {

bool read_entry_list(platform::pc_state& pc_state, const std::string& path, entry_list& list, std::string& error)
{
    platform::text_file file(pc_state);
    file.open_read(path);
    if (file.failed()) {
        error = file.error();
        return false;
    }
    list = {};
    do {
        // Tested before a pair is read, so exactly 20 entries pass; a 21st is refused and leaves
        // the first 20 in list.
        if (list.titles.size() == static_cast<std::size_t>(max_entries)) {
            error = path + " lists more than " + std::to_string(max_entries) + " entries; the shell holds " +
                    std::to_string(max_entries);
            return false;
        }
        list.titles.push_back(file.read_line());
        list.paths.push_back(file.read_line());
    } while (!file.eof());
    return true;
}

} // namespace ballot

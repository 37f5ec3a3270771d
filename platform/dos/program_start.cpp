/*
 * Turns a DOS-style program path into one that exists on this host, and host errors into DOS error
 * numbers. resolve_dos_path tries the path as written, with its slashes turned, and then walks it
 * component by component: the exact name first, then one that differs only in case, then, for the
 * last component, the name without its extension. Nothing is started or remembered here, so an
 * answer holds for the disk as it was when asked.
 */
#include "platform/dos/program_start.h"

#include <cerrno>
#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <vector>

namespace platform {
namespace {

bool exists(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool is_directory(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The entry of `directory` that equals `name` without regard to case.
bool find_case_insensitive(const std::string& directory, const std::string& name, std::string& found)
{
    // An empty directory stands for the current one, here as in join.
    DIR* dir = ::opendir(directory.empty() ? "." : directory.c_str());
    if (!dir)
        return false;
    bool ok = false;
    while (const dirent* entry = ::readdir(dir)) {
        // The first match in readdir's order wins, so between "Foo" and "FOO" the file system
        // decides.
        if (::strcasecmp(entry->d_name, name.c_str()) == 0) {
            found = entry->d_name;
            ok = true;
            break;
        }
    }
    ::closedir(dir);
    return ok;
}

std::string join(const std::string& directory, const std::string& name)
{
    if (directory.empty())
        return name;
    // Keeps the root from turning into "//name".
    return directory.back() == '/' ? directory + name : directory + "/" + name;
}

} // namespace

std::string_view without_program_extension(std::string_view name)
{
    // More than 4 characters, so ".exe" alone keeps its name, while "a.com" gives "a". The view
    // returned points into the caller's text.
    if (name.size() > 4 && (::strncasecmp(name.data() + name.size() - 4, ".exe", 4) == 0 ||
                            ::strncasecmp(name.data() + name.size() - 4, ".com", 4) == 0))
        return name.substr(0, name.size() - 4);
    return name;
}

int resolve_dos_path(std::string_view dos_path, std::string& host_path)
{
    std::string path(dos_path);
    for (char& c : path)
        if (c == '\\')
            c = '/';
    if (path.empty())
        return dos_file_not_found;
    // host_path is written only on success; an error leaves it as it was.
    if (exists(path)) {
        host_path = path;
        return 0;
    }
    std::vector<std::string> parts;
    std::size_t start = 0;
    // The <= lets a trailing slash give an empty last part: "bin/" becomes "bin" and "", so "bin"
    // is not last and has to be a folder. Empty parts are skipped in the walk, and a leading slash
    // survives in the start value of current.
    while (start <= path.size()) {
        const std::size_t slash = path.find('/', start);
        parts.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    std::string current = path.front() == '/' ? "/" : "";
    // With entries/smear on the disk, "ENTRIES\SMEAR.EXE" goes like this: "ENTRIES" matches
    // entries by case, "SMEAR.EXE" matches nothing, its stem "SMEAR" matches smear, and the result
    // is "entries/smear".
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::string& part = parts[i];
        if (part.empty() || part == ".")
            continue;
        const bool last = i + 1 == parts.size();
        std::string found;
        if (exists(join(current, part))) {
            current = join(current, part);
        } else if (find_case_insensitive(current, part, found)) {
            current = join(current, found);
        } else if (const std::string_view stem = without_program_extension(part); last && stem.size() != part.size()) {
            const std::string bare(stem);
            // "...EXE" is no program called "..": the folder is not the file.
            if (bare.empty() || bare == "." || bare == "..")
                return dos_file_not_found;
            if (exists(join(current, bare)))
                current = join(current, bare);
            else if (find_case_insensitive(current, bare, found))
                current = join(current, found);
            else
                return dos_file_not_found;
        } else {
            // A missing last component is error 2, a missing folder on the way to it error 3.
            return last ? dos_file_not_found : dos_path_not_found;
        }
        if (!last && !is_directory(current))
            return dos_path_not_found;
    }
    host_path = current.empty() ? path : current;
    return 0;
}

int dos_error_for_errno(int error, bool directory_exists)
{
    switch (error) {
    // ENOENT does not say whether the file or its folder was missing, so the caller has to tell.
    case ENOENT: return directory_exists ? dos_file_not_found : dos_path_not_found;
    case ENOTDIR: return dos_path_not_found;
    case ENOMEM:
    case E2BIG:
    case EAGAIN: return dos_not_enough_memory;
    case EACCES:
    case EPERM: return dos_access_denied;
    default: return dos_bad_format;
    }
}

} // namespace platform

/*
 * Creates a uniquely named folder in the constructor and deletes it with its contents in the
 * destructor, unless the keep flag has been set by then.
 */
#include "TempDir.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <vector>

namespace movara::test {

TempDir::TempDir(std::string_view what)
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/movara-"
                          + std::string(what) + "-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    // mkdtemp overwrites the X's in place, so it needs a writable buffer ending in a null; pattern
    // stays as it was for the error text.
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr)
        throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
    dir = name.data();
}

TempDir::~TempDir()
{
    if (keep) {
        std::cerr << "kept for a look: " << dir << '\n';
        return;
    }
    // With an error_code a failed removal is passed over; an exception leaving a destructor would
    // end the program.
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

std::string TempDir::Path(std::string_view name) const { return dir + "/" + std::string(name); }

} // namespace movara::test

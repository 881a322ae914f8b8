/*
 * Reads an option's file into memory up to a size cap, checking what kind of file it is before
 * opening it and reporting each refusal as a UsageError.
 */
#include "OptionFile.h"

#include "Options.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace movara::cli::publish {

std::string ReadOptionFile(const std::string& option, const std::string& path, std::size_t maxBytes)
{
    const auto refuse = [&option, &path](const std::string& reason) {
        return UsageError("cannot read " + option + " " + path + ": " + reason);
    };
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        throw refuse(std::strerror(errno));
    if (S_ISDIR(st.st_mode))
        throw refuse(std::strerror(EISDIR));
    if (!S_ISREG(st.st_mode))
        throw refuse("not a regular file");
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw refuse(std::strerror(errno));
    // With maxBytes 4, a 10-byte file gives 5 bytes, and a 3-byte one is cut to 3 by gcount().
    std::string text(maxBytes + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

} // namespace movara::cli::publish

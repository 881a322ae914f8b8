/*
 * Finds out whether stderr is the systemd journal's stream and marks lines with a severity for it.
 * StderrIsJournal passes the device and inode of descriptor 2 to NamesStream, which compares them
 * with the environment's pair; WithSeverity takes the answer as an argument and looks nothing up.
 */
#include "Journal.h"

#include <charconv>
#include <cstdlib>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace movara::cli {

bool NamesStream(const char* journalStream, std::uint64_t device, std::uint64_t inode)
{
    if (journalStream == nullptr)
        return false;
    const std::string_view text(journalStream);
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos)
        return false;
    std::uint64_t d = 0, i = 0;
    const char* end = text.data() + text.size();
    const auto first = std::from_chars(text.data(), text.data() + colon, d);
    const auto second = std::from_chars(text.data() + colon + 1, end, i);
    // from_chars stops at the first character it cannot use, so each number must end exactly at
    // its boundary: "8:12x" and "8:" are both refused.
    if (first.ec != std::errc() || first.ptr != text.data() + colon || colon == 0 || second.ec != std::errc()
        || second.ptr != end)
        return false;
    return d == device && i == inode;
}

bool StderrIsJournal()
{
#ifdef _WIN32
    return false;
#else
    struct stat st {};
    if (::fstat(2, &st) != 0)
        return false;
    return NamesStream(std::getenv("JOURNAL_STREAM"), static_cast<std::uint64_t>(st.st_dev),
                       static_cast<std::uint64_t>(st.st_ino));
#endif
}

std::string WithSeverity(std::string_view text, Severity severity, bool journal)
{
    if (!journal)
        return std::string(text);
    const std::string prefix = "<" + std::to_string(static_cast<int>(severity)) + ">";
    std::string out;
    // As a warning, "a\nb" becomes "<4>a\n<4>b". A final newline starts no further line, and empty
    // text stays empty.
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        out += prefix;
        out += text.substr(0, end == std::string_view::npos ? text.size() : end + 1);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
    return out;
}

} // namespace movara::cli

#pragma once

// Lines on stderr as the systemd journal takes them: with a "<N>" severity prefix when stderr
// is the journal's stream (JOURNAL_STREAM names it), so `journalctl -p warning` finds the
// warnings; plain everywhere else, where a prefix would only be noise.

#include <cstdint>
#include <string>
#include <string_view>

namespace movara::cli {

// syslog's numbers, which the journal uses.
enum class Severity { Error = 3, Warning = 4, Info = 6 };

// JOURNAL_STREAM is "DEVICE:INODE" of the stream systemd connected; true when it names the
// stream with these numbers. A missing or malformed value names none.
bool NamesStream(const char* journalStream, std::uint64_t device, std::uint64_t inode);
// Whether stderr is the journal's stream now (it is not once redirected elsewhere).
bool StderrIsJournal();

// Every line of text with the prefix when journal holds; text as it is otherwise.
std::string WithSeverity(std::string_view text, Severity severity, bool journal);

} // namespace movara::cli

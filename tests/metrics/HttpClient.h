#pragma once

// A plain blocking HTTP client on loopback for the tests: whole requests written as given,
// whole responses read to the server's close. POSIX only.

#include <string>

namespace movara::cli::metrics::test {

// A connected socket to 127.0.0.1:port with a 10 s receive limit, or -1.
int Connect(int port);
bool SendAll(int fd, const std::string& bytes);
// Everything until the server closes (or the receive limit).
std::string ReadToEnd(int fd);
// One request on a connection of its own; "connect failed" when nobody listens.
std::string Ask(int port, const std::string& request);
// The body of GET path, or "" when the status is not 200.
std::string Get(int port, const std::string& path);
// Raises this process's limit of open files to at least n (within the hard limit): a normal
// user's default of 1024 holds no thousand connections beside the test's own files. False
// when the hard limit is lower.
bool RaiseFileLimit(unsigned n);
// A port nobody listens on right now, for a program that needs one on its command line.
int FreePort();

} // namespace movara::cli::metrics::test

#pragma once

// A private temporary folder for one test: made with mkdtemp (mode 0700) under $TMPDIR or
// /tmp, so two runs at once, or two users, never meet in a file name, and removed with all it
// holds when it goes away. POSIX only.

#include <string>
#include <string_view>

namespace movara::test {

class TempDir {
public:
    // "movara-WHAT-XXXXXX".
    explicit TempDir(std::string_view what = "test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Dir() const { return dir; }
    // A name inside the folder.
    std::string Path(std::string_view name) const;
    // Leave the folder in place (said on stderr), for a look after a failure.
    void Keep() { keep = true; }

private:
    std::string dir;
    bool keep = false;
};

} // namespace movara::test

#pragma once

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>

#include "foundation/WideString.h"

namespace nimbo {

// Lets GoogleTest print WideString values in failure messages.
inline void PrintTo(const WideString& text, std::ostream* os) {
    *os << '"' << text.Utf8() << '"';
}

namespace test {

// A fresh folder below the system's temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& Path() const { return path_; }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// UTF-8 to UTF-16 for expectations, independent of the code under test.
std::u16string U16(std::string_view utf8);

// The corpora folder beside the project, or an empty path when it is absent.
std::filesystem::path CorporaDir();

// A loopback port nothing listens on (one just bound and let go).
uint16_t ClosedPort();

// Loopback tests must never go through a proxy of the machine: the proxy variables go.
void ClearProxyEnvironment();

}  // namespace test
}  // namespace nimbo

// A scratch directory removed with everything in it when the test ends.
#pragma once

#include <string>
#include <string_view>

namespace qor::test {

class TempDir {
public:
    TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();

    [[nodiscard]] const std::string& path() const { return path_; }
    [[nodiscard]] std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }
    // Writes `content` to `name` (parents created) and returns the full path.
    std::string write(std::string_view name, std::string_view content) const;
    [[nodiscard]] std::string read(std::string_view name) const;

private:
    std::string path_;
};

// Whole file, or "" when it cannot be read.
std::string read_file(const std::string& path);
void write_file(const std::string& path, std::string_view content);

}  // namespace qor::test

// A fresh folder under the system's temporary folder, removed with everything in it when the test ends.
// Used by the shell's file tests.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace tessel::test {

struct TempFolder {
    std::string path;
    TempFolder() {
        std::string templ = std::filesystem::temp_directory_path().string() + "/tessel-shell-XXXXXX";
        path = ::mkdtemp(templ.data());
    }
    ~TempFolder() { std::filesystem::remove_all(path); }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    // Writes `text` to `relative` (starting with "/"), creating folders.
    void write(const std::string& relative, const std::string& text) const {
        std::filesystem::create_directories(std::filesystem::path(path + relative).parent_path());
        std::ofstream(path + relative) << text;
    }
};

inline std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace tessel::test

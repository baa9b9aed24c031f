// How many threads of this process carry an OS name (/proc/self/task/*/comm): for tests that check a named
// thread was started once, or has ended.
#pragma once

#include <dirent.h>

#include <fstream>
#include <string>

namespace tessel::test {

inline int threads_named(const std::string& os_name) {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
            std::string line;
            if (std::getline(comm, line) && line == os_name) ++n;
        }
        ::closedir(d);
    }
    return n;
}

}  // namespace tessel::test

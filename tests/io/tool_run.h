// Runs a command-line tool for a test and returns its exit status and standard output.
// Used to let independent tools (ffprobe, sox, flac, ...) judge the files we write.
#pragma once

#include <cstdio>
#include <string>
#include <sys/wait.h>

namespace tessel::test {

struct ToolResult {
    int status = -1;
    std::string out;
};

// `command` runs through the shell; stderr joins stdout.
inline ToolResult run_tool(const std::string& command) {
    ToolResult r;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return r;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) r.out.append(buf, n);
    int st = ::pclose(pipe);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// The path quoted for the shell.
inline std::string shell_quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        if (c == '\'') q += "'\\''";
        else q += c;
    }
    return q + "'";
}

}  // namespace tessel::test

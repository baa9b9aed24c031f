// Runs the graph-check tool on documents and compares its exit code and output with what a user would see.
// The tool's output is meant to stay stable; these cases pin it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/tool_run.h"

namespace {

// The tool's exit status and its standard output and standard error together.
tessel::test::ToolResult run_graph_check(const std::string& input) {
    // The process id keeps test processes running side by side from sharing an input file. Within
    // one process the cases run in turn and reuse the name.
    auto path = std::filesystem::temp_directory_path() / ("graph-check-input-" + std::to_string(::getpid()));
    {
        // The inner scope closes the file, which flushes it, before the tool reads it. Binary mode
        // passes the bytes on unchanged, which the invalid UTF-8 case relies on.
        std::ofstream file(path, std::ios::binary);
        file << input;
    }
    using tessel::test::shell_quote;
    // Both paths are quoted because the line goes through a shell, which also feeds the file to
    // the tool's standard input.
    auto run = tessel::test::run_tool(shell_quote(GRAPH_CHECK) + " < " + shell_quote(path.string()));
    std::filesystem::remove(path);
    return run;
}

// The output is compared as a whole, so spacing, key order and the final newline all count.
struct ToolCase {
    const char* name;
    std::string input;
    int exit_code;
    std::string output;
};

TEST(GraphCheckToolTest, Table) {
    // Columns count bytes from 1. The cut-off document has 11 bytes, so its error is at column 12,
    // just past the end; in the UTF-8 case 0xc3 is byte 20 and the 0x28 that cannot follow it is
    // byte 21. The last case is the one that succeeds, and it shows values being normalised:
    // "pt_BR" becomes "pt-br", "::1" with port 9000 becomes "[::1]:9000", 0 channels come out as
    // 1, and the absent target handle is printed as null.
    const ToolCase cases[] = {
        {"not JSON", "{\"nodes\": [", 1,
         "invalid JSON at line 1 column 12: syntax error while parsing value - unexpected end of input; expected '[', "
         "'{', or a literal\n"},
        {"deep nesting", std::string(100000, '[') + std::string(100000, ']'), 1, "JSON nested deeper than 128 levels\n"},
        {"huge number", R"({"nodes": [], "edges": [1e999]})", 1, "number out of range\n"},
        {"invalid UTF-8", "{\"nodes\": [{\"id\": \"\xc3\x28\"}], \"edges\": []}", 1,
         "invalid JSON at line 1 column 21: syntax error while parsing value - invalid string: ill-formed UTF-8 byte\n"},
        {"reader message", R"({"nodes": []})", 1, "missing field `edges`\n"},
        {"validation message", R"({"nodes": [], "edges": []})", 1,
         "invalid graph: no routing \u2014 connect an input to an output or a meter\n"},
        {"node error", R"({"nodes": [{"id": "m", "kind": "microphone", "data": {}}, {"id": "s", "kind": "speaker", "data": {"deviceId": "x"}}],
                          "edges": [{"id": "e", "source": "m", "target": "s"}]})",
         1, "invalid graph: Microphone has no device selected (node m)\n"},
        {"runtime graph",
         R"({"nodes": [{"id": "t", "kind": "tts", "data": {"eventId": "ev", "language": "pt_BR"}},
                       {"id": "n", "kind": "netSender", "data": {"targetIp": "::1", "port": 9000, "channels": 0, "codec": "opus",
                                                                 "opusBitrate": 64000, "opusApplication": "voip"}}],
             "edges": [{"id": "e", "source": "t", "target": "n", "sourceHandle": "ch1"}]})",
         0,
         R"({
  "inputs": [
    {
      "id": "t",
      "source": {
        "kind": "tts",
        "eventId": "ev",
        "language": "pt-br"
      },
      "volume": 1.0,
      "autoStart": true
    }
  ],
  "outputs": [
    {
      "id": "n",
      "sink": {
        "kind": "netSender",
        "nodeId": "n",
        "target": "[::1]:9000",
        "channels": 1,
        "opusBitrate": 64000,
        "codec": "opus",
        "opusApplication": "voip"
      }
    }
  ],
  "nodes": [],
  "edges": [
    {
      "source": "t",
      "target": "n",
      "sourceHandle": "ch1",
      "targetHandle": null,
      "sidechain": false
    }
  ]
}
)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto run = run_graph_check(c.input);
        // These are EXPECT checks, so a wrong exit code still lets the output be compared, and
        // later cases run too.
        EXPECT_EQ(run.status, c.exit_code);
        EXPECT_EQ(run.out, c.output);
    }
}

}  // namespace

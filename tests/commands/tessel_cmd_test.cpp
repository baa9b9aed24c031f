// tessel-cmd as a developer or script uses it: JSON lines in, answers and events out, on the virtual backend; the
// crash path through debug_panic; and the developer WebSocket bridge, which refuses a wrong token and a foreign
// Origin and otherwise speaks the same messages.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "support/tool_run.h"

namespace tessel::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Microphone to level meter to speakers, on devices of the virtual backend. The tests pick out
// meter events by the node id "meter", and the plug-in test copies this graph and replaces its
// edges.
const json GRAPH = json::parse(R"({"nodes":[
    {"id":"mic","kind":"microphone","data":{"deviceId":"Virtual Microphone"}},
    {"id":"meter","kind":"levelMeter","data":{}},
    {"id":"spk","kind":"speaker","data":{"deviceId":"Virtual Speakers"}}],
  "edges":[{"id":"e1","source":"mic","sourceHandle":"ch1","target":"meter","targetHandle":"ch1"},
           {"id":"e2","source":"meter","target":"spk"}]})");

// A running tessel-cmd with pipes to its standard streams; `env`: variables it runs with beside XDG_DATA_HOME
// (LD_PRELOAD for a library it runs with).
ToolProcess tessel_cmd(const std::vector<std::string>& args, const fs::path& data_home,
                       const ToolProcess::Environment& env = {}) {
    // The program's own path comes first, as argv[0], and the test's arguments follow.
    std::vector<std::string> argv{TESSEL_CMD};
    argv.insert(argv.end(), args.begin(), args.end());
    // Pointing XDG_DATA_HOME at the test's folder keeps logs and crash records out of the user's
    // real data.
    ToolProcess::Environment environment{{"XDG_DATA_HOME", data_home.string()}};
    environment.insert(environment.end(), env.begin(), env.end());
    // Standard error is piped because the tests read it: the bridge prints its address there, and
    // a failed run's output is added to the assertion messages.
    return ToolProcess(argv, environment, ToolProcess::Errors::piped);
}

// Gives each test its own data folder and a helper that drives one whole run of the tool. The
// bridge, plug-in and leak tests start the process themselves, since they have to talk to it while
// it runs.
class TesselCmd : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name together keep tests that run at the same time in
        // separate folders.
        data_home = fs::temp_directory_path() / ("tessel-cmd-" + std::to_string(::getpid()) + "-" +
                                                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Process ids are reused, so a folder left by an earlier run that was cut short may bear
        // the same name. An old crash record in it would upset the counts.
        fs::remove_all(data_home);
        fs::create_directories(data_home);
    }
    void TearDown() override { fs::remove_all(data_home); }

    // Runs the tool over `calls`; its output parsed line by line. Calls run side by side as they arrive; when `first`
    // is given, it is sent alone and the rest only once its answer is out.
    std::vector<json> run(const std::vector<std::string>& calls, std::vector<std::string> args, int* status,
                          const std::optional<json>& first = std::nullopt) {
        auto tool = tessel_cmd(args, data_home);
        std::vector<json> out;
        // Parsing with exceptions off turns a bad line into a discarded value. The expectation
        // then fails with the line's text, while the rest of the output is still read.
        const auto keep = [&out](const std::string& line) {
            auto value = json::parse(line, nullptr, false);
            EXPECT_FALSE(value.is_discarded()) << "not one JSON object per line: " << line;
            out.push_back(value);
            return value;
        };
        // Lines that arrive before the first answer, such as events, are kept in `out` as well, so
        // nothing is lost to the later checks. The loop also ends if the output does.
        if (first) {
            tool.send(first->dump());
            while (auto line = tool.next_line())
                if (const json value = keep(*line); value.contains("id") && value["id"] == (*first)["id"]) break;
        }
        for (const auto& call : calls) tool.send(call);
        // The end of input is what tells the tool to finish. Without it the read up to the exit
        // below would have no end.
        tool.close_input();
        for (const auto& line : tool.lines_until_exit(status)) keep(line);
        // Taken after the exit, so that it holds what the tool wrote while shutting down too.
        run_errors = tool.stderr_so_far();
        return out;
    }

    // Stays the same for the whole test, so a second `run` sees the files the first one left.
    fs::path data_home;
    std::string run_errors;  // what the last run wrote on its standard error (a sanitizer's report, say)
};

// Finds an answer by its id, as answers to calls that run side by side may come in any order. Ids
// compare as JSON, so the number 1 and the string "two" both work. The pointer leads into `out`
// and is valid only as long as that vector is unchanged; it is null when no message has the id.
const json* answer(const std::vector<json>& out, const json& id) {
    for (const auto& message : out)
        if (message.contains("id") && message["id"] == id) return &message;
    return nullptr;
}

TEST_F(TesselCmd, RunsAPipelineFromJsonLinesAndPrintsItsAnswersAndMeterEvents) {
    const json start{{"id", 1}, {"cmd", "start_pipeline"}, {"args", {{"pipelineId", "cli"}, {"graph", GRAPH}}}};
    // The ids are numbers and one string, and each must come back in the type it was sent. The
    // line that is not JSON and the one with the byte 0xff, which is never valid in UTF-8, cannot
    // be matched by id and are counted below.
    const std::vector<std::string> calls{
        R"({"id":"two","cmd":"is_pipeline_running"})",
        R"({"id":3,"cmd":"no_such_command"})",
        R"({"id":4,"cmd":"device_info","args":{"kind":"input"}})",
        R"({"id":5,"cmd":"list_input_devices"})",
        "this is not JSON",
        std::string(R"({"id":6,"cmd":"path_exists","args":{"path":")") + "\xff" + R"("}})",
        // A recorder whose folder is missing: the refusal names the node beside its unchanged text.
        R"({"id":7,"cmd":"start_pipeline","args":{"pipelineId":"rec","graph":{"nodes":[)"
        R"({"id":"mic","kind":"microphone","data":{"deviceId":"Virtual Microphone"}},)"
        R"({"id":"rec","kind":"fileRecording","data":{"filePath":"/no/such/folder/take.wav"}}],)"
        R"("edges":[{"id":"e","source":"mic","target":"rec"}]}}})",
    };
    int status = 0;
    // The start goes first and alone. Sent with the others, it could still be at work when
    // `is_pipeline_running` is answered.
    const auto out = run(calls, {"--virtual", "--linger", "2"}, &status, start);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << run_errors;
    ASSERT_NE(answer(out, 1), nullptr);
    EXPECT_EQ(answer(out, 1)->dump(), R"({"id":1,"ok":null})");
    ASSERT_NE(answer(out, "two"), nullptr);
    EXPECT_EQ(answer(out, "two")->dump(), R"({"id":"two","ok":true})");
    // `json` sorts its keys, so "err" stands before "id" in the dumped text whatever order the
    // tool printed.
    EXPECT_EQ(answer(out, 3)->dump(), R"({"err":"Command no_such_command not found","id":3})");
    EXPECT_EQ((*answer(out, 4))["err"],
              "invalid args `name` for command `device_info`: command device_info missing required key name");
    EXPECT_EQ((*answer(out, 5))["ok"], json::parse(R"([{"id":"Virtual Microphone","name":"Virtual Microphone","kind":"input"}])"));
    ASSERT_NE(answer(out, 7), nullptr);
    // The failure carries the node's id a second time under "facts", so a caller need not take it
    // out of the message text.
    EXPECT_EQ(answer(out, 7)->dump(),
              R"({"err":"invalid graph: choose-file (node rec): directory does not exist","facts":{"chooseFileNodeId":"rec"},"id":7})");
    // Events come at no fixed place among the answers, so one pass over all the output counts
    // them.
    std::size_t unreadable = 0, meters = 0, started = 0;
    for (const auto& message : out) {
        // A call that could not be read has no known id, and its error carries a null one.
        if (message.contains("id") && message["id"].is_null()) {
            ++unreadable;
            EXPECT_EQ(message["err"].get<std::string>().rfind("invalid command call: ", 0), 0u) << message;
        }
        if (message.value("event", "") == "audio://meter" && message["payload"]["nodeId"] == "meter") ++meters;
        if (message.value("event", "") == "audio://state") {
            ++started;
            EXPECT_EQ(message["payload"], json::parse(R"({"kind":"started","pipelineId":"cli"})"));
        }
    }
    EXPECT_EQ(unreadable, 2u);  // the text and the invalid UTF-8
    // Exactly one, although two pipelines were asked for: the refused recorder announces no start.
    EXPECT_EQ(started, 1u);
    EXPECT_GE(meters, 1u);
}

TEST_F(TesselCmd, RefusesAnOversizedCallBeforeAnyBodySeesIt) {
    // The run of letters alone is exactly 16 MiB, so the JSON around it takes the line just over
    // the limit.
    std::string huge = R"({"id":1,"cmd":"path_exists","args":{"path":")" + std::string(16 * 1024 * 1024, 'a') + R"("}})";
    int status = 0;
    const auto out = run({huge, R"({"id":2,"cmd":"get_logs"})"}, {"--virtual"}, &status);
    ASSERT_EQ(out.size(), 2u);
    // The id is null although the call had 1: the line is refused by size and its content is not
    // used. The next call is still answered, so the rest of the long line is not mistaken for a
    // call of its own.
    EXPECT_EQ(out[0].dump(), R"({"err":"command call is larger than 16 MiB","id":null})");
    EXPECT_TRUE(out[1].contains("ok"));
}

TEST_F(TesselCmd, DebugPanicWritesOneCrashRecordThatJqParsesAndAnnouncesIt) {
    int status = 0;
    const auto out = run({R"({"id":1,"cmd":"debug_panic"})", R"({"id":2,"cmd":"get_logs"})"}, {"--virtual", "--linger", "0.2"}, &status);
    // The panic is recorded, yet the command answers normally and the process still ends with 0.
    EXPECT_EQ(WEXITSTATUS(status), 0) << run_errors;
    EXPECT_EQ(answer(out, 1)->dump(), R"({"id":1,"ok":null})");
    const fs::path log = data_home / "app.qova.tessel" / "logs" / "crashes.jsonl";
    ASSERT_TRUE(fs::exists(log));
    std::ifstream in(log);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // One line for one panic: the file holds one JSON record per line.
    ASSERT_EQ(lines.size(), 1u);
    // A second parser checks the record, so jq has to be installed. With `-e` its exit status is 0
    // only if the expression is true. The backslash is doubled for C++, so that jq reads `\n` and
    // matches a line break in the message.
    EXPECT_EQ(std::system(("jq -e '.thread == \"main\" and .version == \"0.5.16\" and (.message | startswith(\"panicked at "
                           "src/commands/\")) and (.message | endswith(\":\\ndebug: intentional test panic\"))' " +
                           log.string() + " > /dev/null")
                              .c_str()),
              0)
        << lines[0];
    const json record = json::parse(lines[0]);
    bool announced = false;
    // The event must carry the very record that was written to the log, field for field.
    for (const auto& message : out)
        if (message.value("event", "") == "error://panic") announced = message["payload"] == record;
    EXPECT_TRUE(announced);

    // The next run collects it once.
    const auto next = run({R"({"id":1,"cmd":"take_crash_reports"})", R"({"id":2,"cmd":"take_crash_reports"})"}, {"--virtual"}, &status);
    // The second process shares the first one's data folder and so finds its record. Taking the
    // reports also removes them: the second call gets an empty list.
    EXPECT_EQ((*answer(next, 1))["ok"], json::array({record}));
    EXPECT_EQ((*answer(next, 2))["ok"], json::array());
}

// Plug-in nodes run headless as in the window: the plug-in a scan found loads, passes the tone on, and reports its
// path. Both formats, from their search folders.
TEST_F(TesselCmd, HostsPlugInsOfBothFormatsFoundByAScan) {
    // The test plug-ins' folders as the user's own: CLAP_PATH for CLAP, ~/.vst3 for VST3.
    fs::create_directory_symlink(fs::canonical(TEST_VST3_BUNDLE).parent_path(), data_home / ".vst3");
    // HOME is the test's folder, which makes the link above the tool's `~/.vst3` and keeps the
    // user's own plug-ins there out of the scan.
    const ToolProcess::Environment env{{"CLAP_PATH", fs::canonical(TEST_FX_CLAP_PATH).parent_path().string()},
                                                 {"HOME", data_home.string()}};
    // The first id is the CLAP plug-in's, the second a VST3 class id written as 32 hex digits.
    for (const std::string plugin_id : {"tessel.test.gain", "A1B2C3D4000040008000000000000001"}) {
        SCOPED_TRACE(plugin_id);
        auto tool = tessel_cmd({"--virtual", "--linger", "1"}, data_home, env);
        // Sends one call and waits for its answer, so each step is finished before the next
        // begins. Messages with another id or none, meter events included, are dropped on the way.
        // If the output ends first, the result is null.
        const auto call = [&tool](const json& message) -> json {
            tool.send(message.dump());
            while (auto line = tool.next_line()) {
                const json value = json::parse(*line, nullptr, false);
                if (value.contains("id") && value["id"] == message["id"]) return value;
            }
            return json();
        };
        const json scanned = call({{"id", 1}, {"cmd", "scan_plugins"}});
        // Stays null unless the scan lists the id, and the assertion below then stops the test
        // with the whole scan reply.
        json plugin;
        for (const auto& found : scanned.value("ok", json::array()))
            if (found["pluginId"] == plugin_id) plugin = found;
        ASSERT_TRUE(plugin.is_object()) << scanned.dump();
        json graph = GRAPH;
        // Format and path come from the scan's own entry, so the test also shows that what a scan
        // reports is enough to load the plug-in.
        graph["nodes"].push_back({{"id", "p"}, {"kind", "plugin"},
                                  {"data", {{"format", plugin["format"]}, {"path", plugin["path"]}, {"pluginId", plugin_id}}}});
        // The edges are replaced, not added to: with the direct edge from "mic" to "meter" left
        // in, the meter would show a tone even if the plug-in passed nothing on.
        graph["edges"] = json::parse(R"([{"id":"e1","source":"mic","sourceHandle":"ch1","target":"p"},
                                         {"id":"e2","source":"p","target":"meter"},
                                         {"id":"e3","source":"meter","target":"spk"}])");
        EXPECT_EQ(call({{"id", 2}, {"cmd", "start_pipeline"}, {"args", {{"pipelineId", "cli"}, {"graph", graph}}}}).dump(),
                  R"({"id":2,"ok":null})");
        const json status = call({{"id", 3}, {"cmd", "plugin_status"}, {"args", {{"nodeId", "p"}}}});
        EXPECT_EQ(status["ok"]["path"], plugin["path"]) << status.dump();
        tool.close_input();
        int exit_status = 0;
        // The highest peak over all remaining meter events is what counts, since early ones may be
        // silent while the pipeline starts up.
        double loudest = 0;
        for (const auto& line : tool.lines_until_exit(&exit_status)) {
            const json message = json::parse(line, nullptr, false);
            if (message.value("event", "") != "audio://meter" || message["payload"]["nodeId"] != "meter") continue;
            for (const auto& peak : message["payload"]["peaks"])
                if (peak.is_number()) loudest = std::max(loudest, peak.get<double>());
        }
        EXPECT_EQ(WEXITSTATUS(exit_status), 0) << tool.stderr_so_far();
        EXPECT_GT(loudest, 0.1);  // the microphone's tone at 0.5 came through the plug-in
    }
}

// ---- the developer bridge

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

// The port stays text because the resolver takes it as a string and it is pasted into the Host
// header. An empty port means the line could not be parsed.
struct BridgeUrl {
    std::string port;
    std::string token;
};

BridgeUrl parse_bridge_line(const std::string& line) {
    std::smatch match;
    // The whole line has to match, with a token of exactly 64 lower-case hex digits. A match has
    // three parts: the line, the port and the token.
    const std::regex pattern(R"(^bridge: ws://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{64})$)");
    EXPECT_TRUE(std::regex_match(line, match, pattern)) << line;
    // The failed expectation above does not stop the test. The empty result does, through the
    // caller's assertion on the port.
    if (match.size() != 3) return {};
    return {match[1], match[2]};
}

// The HTTP status of a WebSocket upgrade to `target`, with an Origin header when one is given.
int upgrade_status(const BridgeUrl& url, const std::string& target, const std::string& origin = "") {
    asio::io_context io;
    asio::ip::tcp::resolver resolver(io);
    beast::tcp_stream stream(io);
    stream.connect(resolver.resolve("127.0.0.1", url.port));
    // 11 stands for HTTP/1.1. The upgrade is written by hand as a plain request so that the status
    // of a refusal can be read as a number.
    http::request<http::empty_body> request{http::verb::get, target, 11};
    request.set(http::field::host, "127.0.0.1:" + url.port);
    request.set(http::field::upgrade, "websocket");
    request.set(http::field::connection, "Upgrade");
    // The accept value in the reply is not checked, so one fixed key will do for each request.
    request.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    request.set(http::field::sec_websocket_version, "13");
    // Without an origin the header is left out altogether, which is not the same request as one
    // with an empty value.
    if (!origin.empty()) request.set(http::field::origin, origin);
    http::write(stream, request);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(stream, buffer, response);
    return static_cast<int>(response.result_int());
}

TEST_F(TesselCmd, TheBridgeRefusesAWrongTokenAndAForeignOriginAndSpeaksTheSameMessages) {
    auto tool = tessel_cmd({"--virtual", "--bridge", "--bridge-origin", "http://localhost:5173"}, data_home);
    const BridgeUrl url = parse_bridge_line(tool.stderr_line());
    ASSERT_FALSE(url.port.empty());

    // A wrong token and a missing one get the same 403.
    EXPECT_EQ(upgrade_status(url, "/?token=" + std::string(64, '0')), 403);
    EXPECT_EQ(upgrade_status(url, "/"), 403);
    // The right token does not make up for a foreign origin. The same request with the origin
    // given to `--bridge-origin` is upgraded, with status 101.
    EXPECT_EQ(upgrade_status(url, "/?token=" + url.token, "http://evil.example"), 403);
    EXPECT_EQ(upgrade_status(url, "/?token=" + url.token, "http://localhost:5173"), 101);

    asio::io_context io;
    asio::ip::tcp::resolver resolver(io);
    websocket::stream<beast::tcp_stream> ws(io);
    beast::get_lowest_layer(ws).connect(resolver.resolve("127.0.0.1", url.port));
    // This handshake sends no Origin header, as a client that is not a browser would: the token
    // alone is enough then.
    ws.handshake("127.0.0.1:" + url.port, "/?token=" + url.token);
    ws.text(true);
    ws.write(asio::buffer(json{{"id", 7}, {"cmd", "start_pipeline"}, {"args", {{"pipelineId", "ws"}, {"graph", GRAPH}}}}.dump()));
    bool answered = false, started = false, metered = false;
    beast::get_lowest_layer(ws).expires_after(10s);
    // The answer and the two kinds of event may come in any order, so the loop runs until it has
    // seen each of them once.
    while (!(answered && started && metered)) {
        // One WebSocket message holds one JSON object. A new buffer for each read keeps the
        // previous message out of the next parse.
        beast::flat_buffer frame;
        ws.read(frame);
        const json message = json::parse(beast::buffers_to_string(frame.data()));
        if (message.contains("id")) {
            EXPECT_EQ(message.dump(), R"({"id":7,"ok":null})");
            answered = true;
        } else if (message["event"] == "audio://state") {
            EXPECT_EQ(message["payload"], json::parse(R"({"kind":"started","pipelineId":"ws"})"));
            started = true;
        } else if (message["event"] == "audio://meter") {
            metered = true;
        }
    }
    ws.close(websocket::close_code::normal);
    tool.close_input();
    int status = 0;
    tool.lines_until_exit(&status);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << tool.stderr_so_far();
}

// The whole shutdown under the leak checker: a running pipeline, a bridge client that finished its upgrade and one
// still in its handshake, then the end of input. LeakSanitizer (preloaded into the release build; the sanitizer
// builds have it built in) checks at exit and ends the process with 23 on a leak; std::_Exit skipped the check.
TEST_F(TesselCmd, EndsWithEveryThreadJoinedAndNothingLeaked) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    const ToolProcess::Environment preload;
#else
    const ToolProcess::Environment preload{{"LD_PRELOAD", "liblsan.so.0"}};
#endif
    auto tool = tessel_cmd({"--virtual", "--bridge"}, data_home, preload);
    const BridgeUrl url = parse_bridge_line(tool.stderr_line());
    ASSERT_FALSE(url.port.empty());
    tool.send(json{{"id", 1}, {"cmd", "start_pipeline"}, {"args", {{"pipelineId", "p"}, {"graph", GRAPH}}}}.dump());
    bool started = false;
    // Waits for the answer to the start, passing over events, so that the shutdown meets a
    // pipeline that has been started and not one still being set up.
    while (auto line = tool.next_line())
        if (json::parse(*line).contains("id")) {
            started = true;
            break;
        }
    ASSERT_TRUE(started);
    asio::io_context io;
    asio::ip::tcp::resolver resolver(io);
    websocket::stream<beast::tcp_stream> ws(io);
    beast::get_lowest_layer(ws).connect(resolver.resolve("127.0.0.1", url.port));
    ws.handshake("127.0.0.1:" + url.port, "/?token=" + url.token);
    // Connected over TCP but sends nothing, so the server is left waiting for its upgrade request.
    // Both clients stay open until the test ends, so the tool has to finish with them still
    // connected.
    beast::tcp_stream silent(io);
    silent.connect(resolver.resolve("127.0.0.1", url.port));
    tool.close_input();
    int status = 0;
    // The remaining output is read and dropped; only the exit status matters here.
    tool.lines_until_exit(&status);
    std::string errors;
    for (std::string line; !(line = tool.stderr_line()).empty();) errors += line + "\n";
    EXPECT_TRUE(WIFEXITED(status)) << errors;
    EXPECT_EQ(WEXITSTATUS(status), 0) << errors;
    EXPECT_EQ(errors.find("LeakSanitizer"), std::string::npos) << errors;
}

}  // namespace
}  // namespace tessel::test

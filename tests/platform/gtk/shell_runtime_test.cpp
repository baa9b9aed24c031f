// The runtime the shell injects into its pages, run in JavaScriptCore (the web view's own engine, without a view):
// it asks for events through the page's message channel, one request at a time, again after each batch and never
// after a reply without one; the batches the shell answers with (the shell's own reply value) reach the page's
// listeners in order, a scope window as one Float32Array per channel with the samples the core wrote, up to the
// batch's bound, with and without the engine's base64 decoder.
#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <string>

#include "platform/gtk/batch_reply.h"
#include "platform/gtk/shell_runtime_js.h"
#include "shell/event_pull.h"

// The engine keeps small blocks of its own to the process's end (the sanitizer build's leak check sees them; the
// engine is not built with it).
extern "C" const char* __lsan_default_suppressions() { return "leak:libjavascriptcoregtk-4.1.so\n"; }

namespace tessel::gtk {
namespace {

// One engine for every page of the suite, kept for the process's life: its end runs the engine's own teardown of
// standard-library objects, which the undefined-behaviour checks of a sanitizer build misread (the library's objects
// carry no type information of ours).
JSCVirtualMachine* engine() {
    static JSCVirtualMachine* const machine = jsc_virtual_machine_new();
    return machine;
}

// The page's message channel as the web view gives it: each message posted is kept in `posted` and its reply's
// resolve and reject in `pending`, for the test to answer as the shell would.
constexpr const char* CHANNEL = R"(globalThis.posted = []; globalThis.pending = [];
window.webkit = { messageHandlers: { tessel: { postMessage(message) {
  posted.push(message);
  return new Promise((resolve, reject) => pending.push({ resolve, reject }));
} } } };)";

class Page {
public:
    explicit Page(const char* before_runtime, bool with_channel = true)
        : context_(jsc_context_new_with_virtual_machine(engine())) {
        run("globalThis.window = globalThis; globalThis.top = globalThis;"
            "globalThis.errors = 0; globalThis.console = { error() { errors += 1; } };");
        if (with_channel) run(CHANNEL);
        run(before_runtime);
        run(SHELL_RUNTIME_JS);
    }
    ~Page() { g_object_unref(context_); }
    Page(const Page&) = delete;
    Page& operator=(const Page&) = delete;

    // The script's value as text (its exception's text when it threw).
    std::string run(const std::string& script) {
        JSCValue* value = jsc_context_evaluate(context_, script.c_str(), gssize(script.size()));
        std::string text;
        if (JSCException* exception = jsc_context_get_exception(context_)) {
            text = std::string("threw: ") + jsc_exception_get_message(exception);
            jsc_context_clear_exception(context_);
        } else {
            char* s = jsc_value_to_string(value);
            text = s ? s : "";
            g_free(s);
        }
        g_object_unref(value);
        return text;
    }

    // What the shell's reply does: the oldest request waiting is answered with the shell's value for the batch.
    void deliver(const shell::TakenBatch& batch) {
        JSCValue* reply = batch_reply_value(context_, batch);
        jsc_context_set_value(context_, "reply", reply);
        g_object_unref(reply);
        ASSERT_EQ(run("pending.length"), "1");
        run("pending.shift().resolve(reply)");
    }

private:
    JSCContext* context_;
};

struct Engine {
    const char* name;
    const char* before_runtime;
};

class ShellRuntime : public testing::TestWithParam<Engine> {};

TEST_P(ShellRuntime, AScopeWindowReachesThePageAsFloat32ArraysBetweenTheOtherEvents) {
    Page page(GetParam().before_runtime);
    page.run("globalThis.got = []; const shell = window.__TESSEL_SHELL__;"
             "for (const name of ['audio://meter', 'audio://scope', 'audio://gr'])"
             "  shell.listen(name, (e) => got.push(e));");
    shell::EventBatch batch;
    batch.add("audio://meter", R"({"nodeId":"mic","peaks":[0.5],"rms":[0.35]})");
    batch.add("audio://scope", R"({"channels":2,"data":[[0.5,-0.25,null,0.12345,1.0],[-1.0,0.0,3.5]],)"
                               R"("nodeId":"sp","sampleRate":48000})");
    batch.add("audio://gr", R"({"grLin":0.5,"nodeId":"comp"})");
    page.deliver(batch.take());
    EXPECT_EQ(page.run("got.map((e) => e.event).join(' ')"), "audio://meter audio://scope audio://gr");
    EXPECT_EQ(page.run("const s = got[1].payload; [s.channels, s.nodeId, s.sampleRate, s.data.length].join(' ')"),
              "2 sp 48000 2");
    EXPECT_EQ(page.run("got[1].payload.data.every((c) => c instanceof Float32Array)"), "true");
    // A null sample is 0, as the panels read it; the others are the nearest 32-bit floats to the core's digits.
    EXPECT_EQ(page.run("Array.from(got[1].payload.data[0]).join(' ')"),
              "0.5 -0.25 0 " + page.run("String(Math.fround(0.12345))") + " 1");
    EXPECT_EQ(page.run("Array.from(got[1].payload.data[1]).join(' ')"), "-1 0 3.5");
    EXPECT_EQ(page.run("got[0].payload.peaks[0] + ' ' + got[2].payload.grLin"), "0.5 0.5");
    EXPECT_EQ(page.run("errors"), "0");
}

TEST_P(ShellRuntime, AScopeTripleThatCannotBeDecodedIsDroppedAndTheNextEventsStillCome) {
    Page page(GetParam().before_runtime);
    page.run("globalThis.got = []; const shell = window.__TESSEL_SHELL__;"
             "for (const name of ['audio://scope', 'audio://gr']) shell.listen(name, (e) => got.push(e.event));");
    page.deliver({R"([["audio://scope",{"channels":1,"data":5,"nodeId":"sp","sampleRate":48000},1],)"
                  R"(["audio://gr",{"grLin":0.5,"nodeId":"comp"}]])",
                  ""});
    EXPECT_EQ(page.run("got.join(' ')"), "audio://gr");
    EXPECT_EQ(page.run("errors"), "1");
}

// A batch of one scope window whose samples take it to the batch's bound reaches the page whole.
TEST_P(ShellRuntime, AScopeWindowAtTheBatchsBoundReachesThePageWhole) {
    const std::string head = R"({"channels":1,"data":[[)", tail = R"(]],"nodeId":"sp","sampleRate":48000})";
    // The batch holds [, the quoted name, a comma, the payload with its data as "[[start,end]]" and ",1]", and the
    // base64 of the samples, four bytes each, written as "0.0", "0.25", "0.5" and "0.75" in turn.
    const auto size = [&](std::size_t count) {
        const std::size_t base64 = (count * sizeof(float) + 2) / 3 * 4;
        const std::string range = "[0," + std::to_string(base64) + "]";
        return 1 + std::string(R"("audio://scope")").size() + 1 + head.size() - 1 + range.size() + tail.size() - 1 +
               3 + base64;
    };
    std::size_t count = shell::MAX_BATCH_BYTES * 3 / 16;
    while (size(count) > shell::MAX_BATCH_BYTES) --count;
    ASSERT_GT(size(count + 1), shell::MAX_BATCH_BYTES);
    static constexpr const char* QUARTERS[] = {"0.0", "0.25", "0.5", "0.75"};
    std::string text = head;
    for (std::size_t i = 0; i < count; ++i) text.append(i ? "," : "").append(QUARTERS[i % 4]);
    text += tail;
    shell::EventBatch batch;
    ASSERT_TRUE(batch.add("audio://scope", text));
    const auto taken = batch.take();
    ASSERT_EQ(taken.dropped, 0u);
    EXPECT_EQ(taken.events.size() - 2 + taken.samples.size(), size(count));
    Page page(GetParam().before_runtime);
    page.run("globalThis.got = []; window.__TESSEL_SHELL__.listen('audio://scope', (e) => got.push(e.payload));");
    page.deliver(taken);
    EXPECT_EQ(page.run("got.length + ' ' + got[0].data[0].length"), "1 " + std::to_string(count));
    EXPECT_EQ(page.run("got[0].data[0].every((v, i) => v === (i % 4) / 4)"), "true");
    EXPECT_EQ(page.run("errors"), "0");
}

// What the shell answers when every event waiting was dropped ("[]" and no samples): the page hears nothing and
// asks again.
TEST_P(ShellRuntime, AnEmptyBatchDeliversNothingAndTheAskingGoesOn) {
    Page page(GetParam().before_runtime);
    page.run("globalThis.got = []; window.__TESSEL_SHELL__.listen('audio://gr', (e) => got.push(e.event));");
    page.deliver({"[]", ""});
    EXPECT_EQ(page.run("got.length + ' ' + posted.length + ' ' + pending.length"), "0 2 1");
    EXPECT_EQ(page.run("errors"), "0");
}

TEST_P(ShellRuntime, ItAsksForEventsOneRequestAtATimeAndAgainAfterEachBatch) {
    Page page(GetParam().before_runtime);
    page.run("globalThis.got = []; window.__TESSEL_SHELL__.listen('audio://gr', (e) => got.push(e.payload.grLin));");
    EXPECT_EQ(page.run("posted.join(' ')"), std::string(shell::NEXT_BATCH_MESSAGE));
    EXPECT_EQ(page.run("pending.length"), "1");
    for (const char* level : {"0.5", "0.25"}) {
        shell::EventBatch batch;
        batch.add("audio://gr", std::string(R"({"grLin":)") + level + "}");
        page.deliver(batch.take());
    }
    EXPECT_EQ(page.run("got.join(' ')"), "0.5 0.25");
    EXPECT_EQ(page.run("posted.length + ' ' + pending.length"), "3 1");
    EXPECT_EQ(page.run("posted.every((m) => m === posted[0])"), "true");
    EXPECT_EQ(page.run("errors"), "0");
}

TEST_P(ShellRuntime, AHandlerThatThrowsDoesNotEndTheAsking) {
    Page page(GetParam().before_runtime);
    page.run("window.__TESSEL_SHELL__.listen('audio://gr', () => { throw new Error('panel'); });");
    shell::EventBatch batch;
    batch.add("audio://gr", R"({"grLin":0.5})");
    page.deliver(batch.take());
    EXPECT_EQ(page.run("errors"), "1");
    EXPECT_EQ(page.run("posted.length + ' ' + pending.length"), "2 1");
}

TEST_P(ShellRuntime, AReplyWithoutABatchEndsTheAsking) {
    // What the web view answers for a request the shell dropped (another window's, one replaced, the page's going)
    // is no value; a failed request ends it too. None of them is delivered.
    for (const char* reply : {"pending.shift().resolve(undefined)", "pending.shift().resolve(null)",
                              "pending.shift().resolve('[]')", "pending.shift().reject('gone')"}) {
        SCOPED_TRACE(reply);
        Page page(GetParam().before_runtime);
        page.run(reply);
        EXPECT_EQ(page.run("posted.length + ' ' + pending.length"), "1 0");
        EXPECT_EQ(page.run("errors"), "0");
    }
}

TEST_P(ShellRuntime, APageWithoutTheChannelAsksNothingAndStillListens) {
    Page page(GetParam().before_runtime, false);
    EXPECT_EQ(page.run("typeof window.__TESSEL_SHELL__.listen"), "function");
    EXPECT_EQ(page.run("typeof posted"), "undefined");
    EXPECT_EQ(page.run("errors"), "0");
}

INSTANTIATE_TEST_SUITE_P(Engines, ShellRuntime,
                         testing::Values(Engine{"WithItsBase64Decoder", ""},
                                         // An engine without it, as in a page, has the window's atob (a bare
                                         // context has none: one is written here).
                                         Engine{"WithoutIt", R"(delete Uint8Array.fromBase64;
globalThis.atob = (text) => {
  const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
  let bits = 0, count = 0, out = '';
  for (const c of text.replace(/=+$/, '')) {
    bits = (bits << 6) | alphabet.indexOf(c);
    count += 6;
    if (count >= 8) { count -= 8; out += String.fromCharCode((bits >> count) & 255); }
  }
  return out;
};)"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tessel::gtk

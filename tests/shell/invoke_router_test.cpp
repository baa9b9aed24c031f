// The invoke router: facility commands pass the command authority before their facility runs, application
// commands reach the dispatcher only from the main window's own pages, and unknown names are "not found".
#include <gtest/gtest.h>

#include "commands/command_services.h"
#include "commands/dispatcher.h"
#include "shell/invoke_router.h"

namespace tessel::shell {
namespace {

// Sends commands through a real router, authority and dispatcher, and checks whether each is
// answered, refused or unknown. SetUp registers one facility handler that counts its runs in
// store_calls, so a refusal can be told from a handler that ran. call() turns the router's
// callback into a return value for the tests. The router is declared after the objects it is built
// from, so it is destroyed before them.
struct RouterFixture : ::testing::Test {
    CommandAuthority authority = CommandAuthority::build(PermissionCatalogue::build());
    FacilityRegistry facilities;
    test::CommandServices services{test::CommandServiceParts{.workers = 1}};
    std::unique_ptr<commands::Dispatcher> dispatcher;
    std::unique_ptr<InvokeRouter> router;
    int store_calls = 0;

    void SetUp() override {
        dispatcher = std::make_unique<commands::Dispatcher>(services.env, commands::builtin_command_bodies());
        router = std::make_unique<InvokeRouter>(authority, facilities, dispatcher.get(), AppHandle());
        facilities.add_simple("store", "length", [this](const nlohmann::json&, const CallSource&) {
            ++store_calls;
            return nlohmann::json(3);
        });
    }
    void TearDown() override { services.shut_down(); }

    // Every call here answers synchronously (sync commands and facilities).
    commands::CommandReply call(const std::string& command, CallSource source) {
        // The responder writes into this local by reference, so the answer has to come before
        // invoke() returns; a command that answers later must not go through here.
        std::optional<commands::CommandReply> got;
        router->invoke(command, nlohmann::json::object(), source,
                       commands::Responder([&](commands::CommandReply r) { got = std::move(r); }));
        EXPECT_TRUE(got) << command << " was not answered at once";
        return got.value_or(commands::CommandReply::failure("no answer"));
    }
};

TEST_F(RouterFixture, RoutesAndRefuses) {
    const CallSource main{"main", true};
    struct Case {
        const char* command;
        CallSource source;
        bool ok;
        const char* reply;
    };
    // The three store rows differ only in their source: the window name and the flag must both
    // match for the call to pass.
    const Case cases[] = {
        {"plugin:store|length", main, true, "3"},
        {"plugin:store|length", {"splash", true}, false, "Command plugin:store|length not allowed by ACL"},
        {"plugin:store|length", {"main", false}, false, "Command plugin:store|length not allowed by ACL"},
        {"plugin:window|set_title", main, false, "Command plugin:window|set_title not allowed by ACL"},
        {"plugin:tray|new", main, false, "Command plugin:tray|new not found"},
        {"foo", main, false, "Command foo not found"},
        {"get_logs", {"main", false}, false, "Command get_logs not allowed by ACL"},
        {"get_logs", {"splash", true}, false, "Command get_logs not allowed by ACL"},
        {"clear_logs", main, true, "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " from " + c.source.window);
        auto reply = call(c.command, c.source);
        EXPECT_EQ(reply.ok, c.ok);
        // One column serves both outcomes: the JSON text on success, as "3" from the handler's
        // json(3), and the error text otherwise.
        EXPECT_EQ(reply.ok ? reply.json : reply.error_text(), c.reply);
    }
    EXPECT_EQ(store_calls, 1);  // refused calls never reach the facility
}

TEST_F(RouterFixture, AFacilityAnswerWithBytesThatAreNotUtf8IsStillAnAnswer) {
    // As a file picked in the open dialog whose name is not UTF-8.
    facilities.add_simple("dialog", "open", [](const nlohmann::json&, const CallSource&) {
        // 0xE9 opens a three-byte UTF-8 sequence, but a dot follows, so the string is invalid and
        // a strict JSON dump would throw on it.
        return nlohmann::json(std::string("/home/u/caf\xe9.wav"));
    });
    const auto reply = call("plugin:dialog|open", CallSource{"main", true});
    ASSERT_TRUE(reply.ok) << reply.error_text();
    // The one bad byte comes back as U+FFFD, the three bytes EF BF BD; the rest of the path is
    // unchanged.
    EXPECT_EQ(reply.json, "\"/home/u/caf\xef\xbf\xbd.wav\"");
}

}  // namespace
}  // namespace tessel::shell

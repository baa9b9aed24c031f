// The command interface assembled for a test: the services of a command environment (command_services.h), an
// event fan-out with a recording sink and the dispatcher with every built-in body, called through the in-process
// transport. The test thread plays the event loop.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "commands/command_bodies.h"
#include "commands/dispatcher.h"
#include "commands/event_fanout.h"
#include "commands/transport/in_process_client.h"
#include "command_services.h"
#include "recording_sink.h"

namespace tessel::test {

class CommandHarness {
public:
    explicit CommandHarness(std::optional<AudioCommandSender> audio = std::nullopt, std::shared_ptr<AudioHost> host = nullptr,
                            commands::CommandBodies bodies = commands::builtin_command_bodies())
        : CommandHarness(CommandServiceParts{std::move(audio), std::move(host)}, std::move(bodies)) {}
    explicit CommandHarness(CommandServiceParts parts, commands::CommandBodies bodies = commands::builtin_command_bodies())
        : services(std::move(parts)), executor(services.executor), env(services.env), app(fanout_ptr) {
        fanout_ptr->add_sink(events);
        dispatcher = std::make_unique<commands::Dispatcher>(env, std::move(bodies), shown);
        client = std::make_unique<commands::InProcessClient>(*dispatcher, app);
    }
    ~CommandHarness() { services.shut_down(); }

    commands::EventFanout& fanout() { return *fanout_ptr; }

    std::future<commands::CommandReply> start(std::string name, commands::CallBody body = nlohmann::json::object()) {
        return client->invoke(std::move(name), std::move(body));
    }

    // The reply within 10 s (a failed expectation and an error reply when none comes).
    commands::CommandReply call(std::string name, commands::CallBody body = nlohmann::json::object()) {
        auto future = start(name, std::move(body));
        if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << name << " gave no answer within 10 s";
            return commands::CommandReply::failure("no answer");
        }
        return future.get();
    }
    // The success value as JSON (a failed expectation when the call failed).
    nlohmann::json ok(std::string name, commands::CallBody body = nlohmann::json::object()) {
        auto reply = call(name, std::move(body));
        EXPECT_TRUE(reply.ok) << name << ": " << reply.json;
        return nlohmann::json::parse(reply.json);
    }
    // The error text (a failed expectation when the call succeeded).
    std::string err(std::string name, commands::CallBody body = nlohmann::json::object()) {
        auto reply = call(name, std::move(body));
        EXPECT_FALSE(reply.ok) << name << " succeeded: " << reply.json;
        return reply.error_text();
    }

    CommandServices services;
    async::Executor& executor;
    commands::CommandEnvironment& env;
    std::shared_ptr<commands::EventFanout> fanout_ptr = std::make_shared<commands::EventFanout>();
    std::shared_ptr<RecordingSink> events = std::make_shared<RecordingSink>();
    AppHandle app;
    // What show_meter_nodes writes: the harness's own, so tests leave the process's record alone.
    ShownNodes shown;
    std::unique_ptr<commands::Dispatcher> dispatcher;
    std::unique_ptr<commands::InProcessClient> client;
};

}  // namespace tessel::test

// The account tests' kit: the fake desktop service (a Python HTTPS server with a test CA made at start), an in-memory
// credential entry, browsers that follow the authorize address (curl, or headless chromium), and a run time on which
// the account's coroutines run. Used by every suite under tests/account.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/detached.hpp>

#include <gtest/gtest.h>

#include "account/account_facilities.h"
#include "account/auth_manager.h"
#include "core/log.h"
#include "shell/store_facility.h"
#include "support/tool_run.h"

extern char** environ;

namespace tessel::test {

// The account's store file `file` as the application opens it: through a store facility over its folder.
inline std::shared_ptr<account::KeyValueStore> account_store_file(const std::filesystem::path& file) {
    return *shell::open_store_file(std::make_shared<shell::StoreFacility>(file.parent_path().string()),
                                   file.filename().string());
}

// Runs coroutines on a small pool and waits for their result.
class AccountRuntime {
public:
    explicit AccountRuntime(std::size_t threads = 4) : pool_(threads) {}
    ~AccountRuntime() {
        pool_.stop();
        pool_.join();
    }
    boost::asio::any_io_executor executor() { return pool_.get_executor(); }

    template <typename T>
    T run(boost::asio::awaitable<T> task) {
        return start(std::move(task)).get();
    }
    template <typename T>
    std::future<T> start(boost::asio::awaitable<T> task) {
        auto promise = std::make_shared<std::promise<T>>();
        auto future = promise->get_future();
        boost::asio::co_spawn(
            pool_,
            [task = std::move(task), promise]() mutable -> boost::asio::awaitable<void> {
                try {
                    promise->set_value(co_await std::move(task));
                } catch (...) {
                    promise->set_exception(std::current_exception());
                }
            },
            boost::asio::detached);
        return future;
    }

private:
    boost::asio::thread_pool pool_;
};

// A child process with a pipe to its standard input (closing it ends the fake service) and one from its output.
class FakeDesktopService {
public:
    FakeDesktopService()
        : process_({"python3", std::string(TESSEL_ACCOUNT_TEST_DIR) + "/fake_desktop_service.py"}, {},
                   ToolProcess::Errors::inherited) {
        const auto line = process_.next_line();
        if (!line) throw std::runtime_error("fake desktop service did not start");
        auto hello = nlohmann::json::parse(*line);
        port_ = hello["port"].get<int>();
        ca_ = hello["ca"].get<std::string>();
        account::DesktopServiceConfig config = service_config();
        control_ = *account::DesktopServiceClient::create(config);
    }
    ~FakeDesktopService() {
        process_.close_input();
        int status = 0;
        process_.lines_until_exit(&status);
    }

    std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
    const std::string& ca_file() const { return ca_; }
    account::DesktopServiceConfig service_config() const {
        account::DesktopServiceConfig config;
        config.origin = origin();
        config.extra_ca_file = ca_;
        return config;
    }

    nlohmann::json control(const std::string& path, const nlohmann::json& body = nlohmann::json::object()) {
        AccountRuntime runtime(1);
        account::ServiceRequest request;
        request.method = account::HttpMethod::Post;
        request.target = path;
        request.json_body = body.dump();
        auto answer = runtime.run(control_->send(std::move(request)));
        if (!answer || !answer->body) throw std::runtime_error("fake desktop service control failed");
        return nlohmann::json::parse(*answer->body);
    }
    nlohmann::json log() { return control("/__log"); }
    std::size_t count(const std::string& path) {
        std::size_t n = 0;
        for (const auto& entry : log()) n += entry["path"] == path;
        return n;
    }
    // Queues answers for a path, used before its default behaviour.
    void script(const std::string& path, nlohmann::json answers) {
        control("/__script", {{"path", path}, {"answers", std::move(answers)}});
    }
    void configure(nlohmann::json values) { control("/__config", std::move(values)); }

private:
    ToolProcess process_;
    int port_ = 0;
    std::string ca_;
    std::shared_ptr<account::DesktopServiceClient> control_;
};

// A fixture whose suite shares one fake service (`service_`), started before its first test and ended after its
// last, with the console log off.
class FakeDesktopServiceSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        log::set_console(false);
        service_ = new FakeDesktopService();
    }
    static void TearDownTestSuite() {
        delete service_;
        service_ = nullptr;
    }
    static inline FakeDesktopService* service_ = nullptr;
};

// The credential entry in memory, with the writes it saw.
class MemoryCredentials : public account::CredentialStore {
public:
    Expected<std::optional<std::string>, std::string> read() override {
        std::lock_guard hold(mutex_);
        if (unavailable) return Unexpected(std::string("no secret service"));
        return secret_;
    }
    Expected<void, std::string> write(const std::string& secret) override {
        std::lock_guard hold(mutex_);
        if (unavailable) return Unexpected(std::string("no secret service"));
        secret_ = secret;
        ++writes_;
        return {};
    }
    Expected<void, std::string> remove() override {
        std::lock_guard hold(mutex_);
        if (unavailable) return Unexpected(std::string("no secret service"));
        secret_.reset();
        return {};
    }
    std::optional<std::string> secret() const {
        std::lock_guard hold(mutex_);
        return secret_;
    }
    void set(std::optional<std::string> secret) {
        std::lock_guard hold(mutex_);
        secret_ = std::move(secret);
    }
    bool unavailable = false;

private:
    mutable std::mutex mutex_;
    std::optional<std::string> secret_;
    int writes_ = 0;
};

// Runs a program with arguments and waits; its exit status.
inline int run_program(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A browser that follows the authorize address to the callback with curl (trusting the test CA), on its own thread.
class CurlBrowser : public account::UrlOpener {
public:
    explicit CurlBrowser(std::string ca) : ca_(std::move(ca)) {}
    ~CurlBrowser() override {
        for (auto& t : threads_) t.join();
    }
    Expected<void, std::string> open(const std::string& url) override {
        std::lock_guard hold(mutex_);
        opened.push_back(url);
        threads_.emplace_back([this, url] {
            run_program({"curl", "-s", "-L", "--max-time", "30", "--cacert", ca_, "-o", "/dev/null", url});
            ++finished;
        });
        return {};
    }
    std::vector<std::string> opened;
    std::atomic<int> finished{0};

private:
    std::string ca_;
    std::mutex mutex_;
    std::vector<std::thread> threads_;
};

// A browser that never comes back.
class IdleBrowser : public account::UrlOpener {
public:
    Expected<void, std::string> open(const std::string& url) override {
        opened = url;
        ++count;
        return {};
    }
    std::string opened;
    std::atomic<int> count{0};
};

// A private temporary folder, removed at the end.
class TempFolder {
public:
    TempFolder() {
        char pattern[] = "/tmp/tessel-account-XXXXXX";
        path_ = ::mkdtemp(pattern);
    }
    ~TempFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace tessel::test

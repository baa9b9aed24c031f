// tessel-cmd: runs the real core headless and speaks JSON lines. Each line on standard input is one call
// {"id":1,"cmd":"start_pipeline","args":{...}}; each answer is one line on standard output, {"id":1,"ok":<reply>}
// or {"id":1,"err":"<text>"}; every event is a line {"event":"audio://meter","payload":{...}}.
// Options: --virtual (the virtual audio backend instead of PulseAudio), --linger SECONDS (wait for events after the
// end of input, default 0), --bridge (also serve the developer WebSocket bridge on 127.0.0.1; its URL is printed
// to standard error as "bridge: ws://127.0.0.1:<port>/?token=<token>"), --bridge-port N, --bridge-origin ORIGIN
// (repeatable), --signaling URL and --signaling-ca FILE (the rooms' signalling service, a test one's "wss://" base,
// and a PEM file of further roots its sockets trust; without them the compiled service). The run ends at the end of input (or SIGINT/SIGTERM): pending answers are written, the linger
// passes, a running pipeline is stopped, the event loop ends, every thread is joined and the core is taken down
// before the tool exits 0 (so a leak-checking build sees a whole shutdown). Plug-in nodes run as in the application:
// their instances live on a GLib main loop of the tool's own. `tessel-cmd --catalogue` only prints the command and
// event catalogues as JSON.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include "catalogue_json.h"
#include "commands/transport/dev_bridge.h"
#include "commands/transport/json_line_session.h"
#include "core/crash_log.h"
#include "core/log.h"
#include "core/panic.h"
#include "core/thread_name.h"
#include "app/command_core.h"
#include "platform/glib/glib_log_writer.h"

namespace {

namespace asio = boost::asio;
using namespace tessel;

struct Options {
    bool virtual_backend = false;
    double linger_seconds = 0;
    bool bridge = false;
    commands::DevBridgeOptions bridge_options;
    std::string signaling;
    std::string signaling_ca;
};

[[noreturn]] void usage(const std::string& problem) {
    std::fprintf(stderr,
                 "tessel-cmd: %s\nusage: tessel-cmd [--virtual] [--linger SECONDS] [--bridge] [--bridge-port N] "
                 "[--bridge-origin ORIGIN]... [--signaling URL [--signaling-ca FILE]]\n       tessel-cmd --catalogue\n",
                 problem.c_str());
    std::exit(2);
}

Options parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--virtual") {
            options.virtual_backend = true;
        } else if (arg == "--linger") {
            try {
                options.linger_seconds = std::stod(value());
            } catch (...) {
                usage("--linger needs a number of seconds");
            }
            if (options.linger_seconds < 0) usage("--linger needs a number of seconds");
        } else if (arg == "--bridge") {
            options.bridge = true;
        } else if (arg == "--bridge-port") {
            const std::string text = value();
            char* end = nullptr;
            const unsigned long port = std::strtoul(text.c_str(), &end, 10);
            if (text.empty() || *end != '\0' || port > 65535) usage("--bridge-port needs a port number");
            options.bridge_options.port = static_cast<std::uint16_t>(port);
        } else if (arg == "--bridge-origin") {
            options.bridge_options.allowed_origins.push_back(value());
        } else if (arg == "--signaling") {
            options.signaling = value();
        } else if (arg == "--signaling-ca") {
            options.signaling_ca = value();
        } else {
            usage("unknown option " + arg);
        }
    }
    if (!options.signaling_ca.empty() && options.signaling.empty()) usage("--signaling-ca needs --signaling");
    return options;
}

// Standard output, one whole line per message, from any thread.
class LineWriter {
public:
    void write(const std::string& message) {
        std::lock_guard lock(mutex_);
        std::fwrite(message.data(), 1, message.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }

private:
    std::mutex mutex_;
};

// Standard input line by line until its end or until stop() is called from another thread; a blocking
// getline could not be interrupted, and the thread must be joined before the core goes.
class InputLines {
public:
    InputLines() {
        if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
    }
    ~InputLines() {
        for (const int fd : wake_)
            if (fd >= 0) ::close(fd);
    }
    void stop() {
        const char byte = 0;
        if (wake_[1] >= 0) (void)!::write(wake_[1], &byte, 1);
    }
    // The next line without its line feed; none at the end of input or once stopped.
    std::optional<std::string> next() {
        for (;;) {
            if (const std::size_t end = pending_.find('\n'); end != std::string::npos) {
                std::string line = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                return line;
            }
            if (ended_) {
                if (pending_.empty()) return std::nullopt;
                return std::exchange(pending_, std::string());
            }
            pollfd fds[2] = {{0, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (::poll(fds, wake_[0] >= 0 ? 2 : 1, -1) < 0) {
                if (errno == EINTR) continue;
                return std::nullopt;
            }
            if (fds[1].revents != 0) return std::nullopt;
            char buffer[65536];
            const ssize_t n = ::read(0, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) ended_ = true;
            else pending_.append(buffer, static_cast<std::size_t>(n));
        }
    }

private:
    int wake_[2] = {-1, -1};
    std::string pending_;
    bool ended_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "--catalogue") {
        std::cout << catalogue_to_json().dump(2) << '\n';
        return 0;
    }
    const Options options = parse_options(argc, argv);
    set_thread_name("main");
    install_panic_hook();
    log::install();
    log::set_console(false);  // standard output carries the protocol
    install_glib_log_writer();
    if (const auto folder = default_log_folder())
        set_crash_log_path(*folder + "/" + std::string(CRASH_LOG_FILE));

    // The event loop: this thread runs it; sync commands and debug_panic's task run here.
    asio::io_context loop;
    auto guard = asio::make_work_guard(loop);
    auto post_to_loop = [&loop](std::function<void()> work) {
        if (loop.stopped()) return false;
        asio::post(loop, std::move(work));
        return true;
    };

    AppContextOptions context_options;
    context_options.audio_backend = options.virtual_backend ? AudioBackend::Virtual : AudioBackend::Pulse;
    context_options.event_loop = post_to_loop;
    // Plug-in instances live on a main loop (the window's loop in the application): here one of the context's own.
    context_options.main_loop = MainLoopKind::PluginThread;
    if (!options.signaling.empty())
        context_options.signaling = rtc::signaling_config(options.signaling, options.signaling_ca);
    CommandCore core(std::move(context_options));
    set_panic_app_handle(core.app());

    LineWriter out;
    auto session = std::make_shared<commands::JsonLineSession>(core.dispatcher(), core.app(),
                                                               [&out](std::string message) { out.write(message); });
    core.events().add_sink(session);

    std::unique_ptr<commands::DevBridge> bridge;
    if (options.bridge) {
        std::string error;
        bridge = commands::DevBridge::start(core.dispatcher(), core.events(), core.app(),
                                            [&loop](std::function<void()> work) { asio::post(loop, std::move(work)); },
                                            options.bridge_options, &error);
        if (!bridge) {
            std::fprintf(stderr, "tessel-cmd: %s\n", error.c_str());
            return 1;
        }
        std::fprintf(stderr, "bridge: %s\n", bridge->url().c_str());
        std::fflush(stderr);
    }

    // The end of the run: once, from the input thread or a signal.
    std::promise<void> end_promise;
    std::once_flag end_once;
    auto end_run = [&] { std::call_once(end_once, [&] { end_promise.set_value(); }); };

    asio::signal_set signals(loop, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code& error, int) {
        if (!error) end_run();
    });

    InputLines input_lines;
    std::thread input([&] {
        set_thread_name("stdin");
        while (auto line = input_lines.next()) {
            asio::post(loop, [session, line = std::move(*line)] { session->handle_message(line); });
        }
        // Every line read is handled before the run ends (unless the loop has ended already).
        std::promise<void> drained;
        auto done = drained.get_future();
        asio::post(loop, [&drained] { drained.set_value(); });
        while (done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
            if (loop.stopped()) break;
        end_run();
    });

    std::thread finisher([&] {
        end_promise.get_future().wait();
        session->wait_idle(std::chrono::seconds(60));
        std::this_thread::sleep_for(std::chrono::duration<double>(options.linger_seconds));
        core.events().remove_sink(session.get());
        core.context().shut_down();
        bridge.reset();
        // The loop ends once the work already queued on it is done.
        asio::post(loop, [&] {
            signals.cancel();
            guard.reset();
            loop.stop();
        });
    });

    // A panic on the event loop (debug_panic) is recorded by the hook; the loop carries on serving.
    for (;;) {
        try {
            loop.run();
            break;
        } catch (const Panic&) {
        } catch (const std::exception& e) {
            report_panic(PanicInfo{std::string("event loop task failed: ") + e.what(), PanicLocation{__FILE__, __LINE__, 0}});
        }
    }
    finisher.join();
    input_lines.stop();
    input.join();
    std::fflush(stdout);
    std::fflush(stderr);
    return 0;
}

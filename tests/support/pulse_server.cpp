// Starts and stops the private PulseAudio daemon of the `pulse` tests: its own runtime folder, a start-up script
// with the native protocol and null devices, no autospawn, no system services.
#include "support/pulse_server.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/child_process.h"

namespace tessel::test {

// Builds a private folder and start-up script, forks the daemon on them, then polls until it
// answers a client. The object is created early and filled step by step, so later failures hand
// cleanup to its destructor, which acts on whatever `folder_` and `daemon_` hold by then. On
// success the caller owns the running daemon, and `run`, `output` and `spawn` reach it through
// `server_`.
std::unique_ptr<PulseServer> PulseServer::start(std::string* why) {
    auto fail = [why](std::string text) -> std::unique_ptr<PulseServer> {
        if (why) *why = std::move(text);
        return nullptr;
    };
    // A writable array, because mkdtemp replaces the X's in place with the name it made.
    char pattern[] = "/tmp/tessel-pulse.XXXXXX";
    if (!::mkdtemp(pattern)) return fail("cannot create a folder for the daemon");
    // The constructor is private, so make_unique cannot be used here.
    std::unique_ptr<PulseServer> self(new PulseServer());
    self->folder_ = pattern;
    self->server_ = "unix:" + self->folder_ + "/native";
    {
        // The enclosing block closes the stream, so the whole script is on disk before the daemon
        // is forked to read it.
        std::ofstream script(self->folder_ + "/tessel.pa");
        script << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << self->folder_ << "/native\n"
               << "load-module module-null-sink sink_name=" << SINK_48K_ID
               << " rate=48000 channels=2 format=float32le sink_properties=\"device.description='" << SINK_48K << "'\"\n"
               << "load-module module-null-sink sink_name=" << SINK_44K_ID
               << " rate=44100 channels=2 format=s16le sink_properties=\"device.description='" << SINK_44K << "'\"\n"
               << "load-module module-null-source source_name=" << SOURCE_ID
               << " rate=48000 channels=2 description='" << SOURCE << "'\n"
               << "load-module module-remap-source master=" << SINK_48K_ID << ".monitor source_name=" << MIC_ID
               << " source_properties=\"device.description='" << MIC << "'\"\n"
               << "load-module module-suspend-on-idle timeout=0\n"
               << "set-default-sink " << SINK_48K_ID << "\n"
               << "set-default-source " << SOURCE_ID << "\n";
    }
    const pid_t pid = ::fork();
    if (pid < 0) return fail("cannot fork the daemon");
    if (pid == 0) {
        const std::string& dir = self->folder_;
        ::setenv("HOME", dir.c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
        ::setenv("PULSE_RUNTIME_PATH", dir.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        const std::string log = dir + "/daemon.log";
        // The descriptor survives the exec, so what the daemon logs to stderr lands in this file.
        FILE* out = std::freopen(log.c_str(), "w", stderr);
        (void)out;
        const std::string script = "--file=" + dir + "/tessel.pa";
        ::execlp("pulseaudio", "pulseaudio", "-n", script.c_str(), "--daemonize=no", "--exit-idle-time=-1",
                 "--use-pid-file=no", "--log-target=stderr", "--log-level=error", "--system=no",
                 static_cast<char*>(nullptr));
        // Reached only if the exec failed. _Exit runs no destructors, so the child's copy of
        // `self` cannot remove the folder the parent still uses; the parent's poll sees the child
        // end.
        std::_Exit(127);
    }
    // From here on the destructor stops the daemon, also when the wait below times out.
    self->daemon_ = pid;
    ::setenv("PULSE_SERVER", self->server_.c_str(), 1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // With WNOHANG this gives 0 while the daemon runs and its pid once it has ended and been
        // reaped. `daemon_` is then reset, since a reaped pid may be reused and must not be
        // signalled.
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            self->daemon_ = -1;
            return fail("the daemon ended at start-up; see " + self->folder_ + "/daemon.log");
        }
        // The socket's presence is a cheap first test that spares starting pactl; a pactl exit
        // status of 0 then shows the daemon really answers.
        if (std::filesystem::exists(self->folder_ + "/native") && self->run("pactl info >/dev/null 2>&1") == 0) {
            return self;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return fail("the daemon did not answer within 10 s");
}

PulseServer::~PulseServer() {
    // The daemon goes first, so that it is not using the folder while it is deleted. The
    // error_code overload keeps a failed removal from throwing out of the destructor.
    if (daemon_ > 0) stop_process(daemon_);
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
}

void PulseServer::stop_process(pid_t pid) { stop_child_process(pid); }

int PulseServer::run(const std::string& command) const {
    const std::string full = "PULSE_SERVER='" + server_ + "' " + command;
    const int status = std::system(full.c_str());
    // A command ended by a signal, or a shell that could not be started, gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string PulseServer::output(const std::string& command) const {
    const std::string full = "PULSE_SERVER='" + server_ + "' " + command;
    std::string out;
    // Only standard output is captured and the exit status is dropped; if popen fails the result
    // is empty.
    if (FILE* pipe = ::popen(full.c_str(), "r")) {
        std::array<char, 4096> buffer;
        std::size_t n;
        while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
        ::pclose(pipe);
    }
    return out;
}

pid_t PulseServer::spawn(const std::vector<std::string>& argv) const {
    const pid_t pid = ::fork();
    // The parent returns here, with -1 if the fork failed; the rest runs in the child, so its
    // setenv leaves the test's environment alone.
    if (pid != 0) return pid;
    ::setenv("PULSE_SERVER", server_.c_str(), 1);
    std::vector<char*> args;
    // The pointers borrow from `argv`, which outlives them up to the exec.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    std::_Exit(127);
}

std::string PulseServer::tone_file(double hz, double seconds, int rate, int channels) const {
    // The name holds whole hertz and the rate only: 440.2 and 440.9 Hz at 48000 both give
    // tone-440-48000.wav, the later call replacing the earlier file.
    const std::string path = folder_ + "/tone-" + std::to_string(static_cast<int>(hz)) + "-" +
                             std::to_string(rate) + ".wav";
    const std::string command = "sox -q -n -r " + std::to_string(rate) + " -c " + std::to_string(channels) +
                                " -b 16 '" + path + "' synth " + std::to_string(seconds) + " sine " +
                                std::to_string(hz) + " vol 0.5";
    // An empty path tells the caller that sox failed or could not be run.
    if (std::system(command.c_str()) != 0) return {};
    return path;
}

}  // namespace tessel::test

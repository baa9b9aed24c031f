// A private PulseAudio daemon for tests that need a real sound server: null sinks at 48 kHz (float) and 44.1 kHz
// (16-bit), a null source and a microphone that hears the 48 kHz sink, reached through PULSE_SERVER, stopped when the object goes away.
// Used by every test labelled `pulse`.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace tessel::test {

class PulseServer {
public:
    // Device names as the host lists them (the sinks' descriptions) and the server's own names.
    static constexpr const char* SINK_48K = "Tessel Null 48k";
    static constexpr const char* SINK_44K = "Tessel Null 44k";
    static constexpr const char* SOURCE = "Tessel Null Source";
    static constexpr const char* SINK_48K_ID = "tessel_null_48k";
    static constexpr const char* SINK_44K_ID = "tessel_null_44k";
    static constexpr const char* SOURCE_ID = "tessel_null_source";
    // A microphone that hears whatever plays on the 48 kHz sink (a remap of its monitor).
    static constexpr const char* MIC = "Tessel Mic";
    static constexpr const char* MIC_ID = "tessel_mic";

    // Starts the daemon and points this process's PULSE_SERVER at it; null (with `why` filled) on failure.
    static std::unique_ptr<PulseServer> start(std::string* why = nullptr);
    ~PulseServer();

    const std::string& server() const { return server_; }
    // The daemon's process id (tests stop it with SIGSTOP or end it to see what the program does).
    pid_t pid() const { return daemon_; }
    const std::string& folder() const { return folder_; }
    // Runs a shell command with PULSE_SERVER set; returns its exit status.
    int run(const std::string& command) const;
    // Runs a shell command with PULSE_SERVER set; returns what it printed.
    std::string output(const std::string& command) const;
    // Starts a program in the background with PULSE_SERVER set; returns its process id.
    pid_t spawn(const std::vector<std::string>& argv) const;
    // Ends a spawned program and waits for it.
    static void stop_process(pid_t pid);
    // Writes a sine of `seconds` at `hz` (amplitude 0.5) as a WAV file in the server's folder; returns its path.
    std::string tone_file(double hz, double seconds, int rate = 48000, int channels = 2) const;

private:
    PulseServer() = default;
    std::string folder_;
    std::string server_;
    pid_t daemon_ = -1;
};

}  // namespace tessel::test

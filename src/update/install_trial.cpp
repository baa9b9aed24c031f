// See install_trial.h.
#include "update/install_trial.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "core/crash_log.h"
#include "core/log.h"
#include "core/panic.h"

// Starts a version on trial as a child process, watches it until it reports its main window, ends
// or runs out of time, and goes back to the good version once its starts are used up. Watcher and
// child meet in the layout's state: confirm_start makes the trial the good version, and the
// watcher polls for that change. Each watched start is counted in the state before the child runs,
// so the count outlives a watcher that dies. A rollback leaves a mark in the state, which
// report_rollback logs and clears at a later start.
extern char** environ;

namespace tessel::update {

namespace fs = std::filesystem;

namespace {

constexpr const char* LOG_TARGET = "qova_tessel_lib::update";

std::string rollback_text(const std::string& trial, const std::string& good, int starts) {
    return "Version " + trial + " did not reach its main window in " + std::to_string(starts) +
           " starts, so Qova Tessel went back to version " + good + ".";
}

// The trial's program as a child with the marker in its environment; nothing when it cannot be started.
std::optional<pid_t> start_child(const fs::path& program, const std::vector<std::string>& arguments) {
    // argv and envp hold bare pointers into args, marker and environ, so args must be complete
    // before the first pointer is taken, and none of them may change until posix_spawn returns.
    std::vector<std::string> args{program.string()};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::string marker(TRIAL_CHILD_ENV);
    marker += "=1";
    std::vector<char*> envp;
    const std::size_t name = std::strlen(TRIAL_CHILD_ENV);
    // An inherited marker is dropped so that the child sees one value. The test for '=' after the
    // name keeps variables that merely begin with it, such as TESSEL_TRIAL_START_X=1.
    for (char** e = environ; e && *e; ++e)
        if (std::strncmp(*e, TRIAL_CHILD_ENV, name) != 0 || (*e)[name] != '=') envp.push_back(*e);
    envp.push_back(marker.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return std::nullopt;
    return pid;
}

bool confirmed(const InstallLayout& layout, const std::string& trial) {
    const auto state = layout.state();
    // An empty good compares unequal to a version, so a missing or unreadable state counts as not
    // confirmed.
    return state.good == trial && state.trial != trial;
}

// Waits until the child reaches its main window (true, and `exit_code` set if it has ended since) or ends, or
// hangs past the limit, before it (false; a hung child is killed).
bool watch_child(const InstallLayout& layout, const std::string& trial, pid_t child, const TrialWatch& watch,
                 int& exit_code) {
    const auto deadline = std::chrono::steady_clock::now() + watch.start_limit;
    while (true) {
        int status = 0;
        const pid_t ended = ::waitpid(child, &status, WNOHANG);
        // A waitpid failure other than EINTR also counts as an end, since the child can no longer
        // be watched. A normal exit passes its code on; an end by a signal gives 1.
        if (ended == child || (ended < 0 && errno != EINTR)) {
            exit_code = ended == child && WIFEXITED(status) ? WEXITSTATUS(status) : 1;
            // Asked once more after the end: the program may have opened its window and quit
            // between two polls, and that start still counts.
            return confirmed(layout, trial);
        }
        if (confirmed(layout, trial)) return true;
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(child, SIGKILL);
            // The blocking wait reaps the killed child, so no zombie stays and the next start does
            // not run beside it.
            while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
            log::warn(LOG_TARGET, "update start timed out", {log::field("version", trial)});
            return false;
        }
        std::this_thread::sleep_for(watch.poll);
    }
}

TrialOutcome roll_back(const InstallLayout& layout, const std::string& trial, const std::string& good, int starts,
                       const TrialWatch& watch) {
    // The link goes back before the state is written. If this process ends in between, the state's
    // trial no longer equals current_version, so watch_trial_start finds no trial to watch.
    if (auto switched = layout.switch_current(good); !switched)
        log::error(LOG_TARGET, "update rollback failed", {log::field("reason", switched.error().text)});
    InstallLayout::State state;
    state.good = good;
    state.rolled_back = trial;
    (void)layout.write_state(state);
    log::warn(LOG_TARGET, "update rolled back",
              {log::field("version", trial), log::field("to", good), log::field("starts", std::int64_t(starts))});
    if (!watch.crash_log.empty()) {
        CrashRecord record;
        record.message = rollback_text(trial, good, starts);
        record.thread = "main";
        record.ts = std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count());
        record.version = trial;
        (void)append_crash_line(watch.crash_log, to_json(record).dump());
    }
    return {TrialOutcome::RolledBack, *layout.program_of(good), trial, 0};
}

}  // namespace

TrialOutcome watch_trial_start(const InstallLayout& layout, const std::string& version, const TrialWatch& watch) {
    auto state = layout.state();
    if (!state.trial || !state.good || state.trial != layout.current_version()) return {};
    if (version != *state.trial && version != *state.good) return {};
    const std::string trial = *state.trial;
    const std::string good = *state.good;
    log::info(LOG_TARGET, "update on trial", {log::field("version", trial), log::field("starts", std::int64_t(state.starts))});
    while (true) {
        if (state.trial != trial) return {};  // another start confirmed it or gave it up meanwhile
        // From a count of 0, three turns store 1, 2 and 3 and start the program; the fourth finds
        // 3 and rolls back. With 2 already stored by an earlier watcher, one start is left.
        if (state.starts >= TRIAL_STARTS) return roll_back(layout, trial, good, state.starts, watch);
        ++state.starts;
        // A start that cannot be counted is not watched either: better one unwatched start than one for ever.
        if (auto written = layout.write_state(state); !written) {
            log::error(LOG_TARGET, "update trial not counted", {log::field("reason", written.error().text)});
            return {};
        }
        int exit_code = 0;
        // A child that cannot be started has used up its start too, so a program that never
        // launches also ends in a rollback.
        if (const auto child = start_child(*layout.program_of(trial), watch.arguments)) {
            if (watch_child(layout, trial, *child, watch, exit_code)) {
                log::info(LOG_TARGET, "update start confirmed", {log::field("version", trial)});
                return {TrialOutcome::Confirmed, {}, {}, exit_code};
            }
        }
        log::warn(LOG_TARGET, "update start failed",
                  {log::field("version", trial), log::field("starts", std::int64_t(state.starts))});
        state = layout.state();
    }
}

void confirm_start(const InstallLayout& layout, const std::string& version) {
    if (layout.current_version() != version) return;
    auto state = layout.state();
    // Spares a write at ordinary starts. A layout without a good version passes on, and the
    // running version becomes its good one.
    if (state.good == version && !state.trial) return;
    const bool trial = state.trial == version;
    state.good = version;
    state.trial.reset();
    state.starts = 0;
    if (auto written = layout.write_state(state); !written) {
        log::error(LOG_TARGET, "update not confirmed", {log::field("reason", written.error().text)});
        return;
    }
    if (trial) log::info(LOG_TARGET, "update confirmed", {log::field("version", version)});
}

void report_rollback(const InstallLayout& layout) {
    auto state = layout.state();
    if (!state.rolled_back) return;
    log::warn(LOG_TARGET, "update rolled back",
              {log::field("version", *state.rolled_back), log::field("to", state.good.value_or(""))});
    state.rolled_back.reset();
    (void)layout.write_state(state);
}

}  // namespace tessel::update

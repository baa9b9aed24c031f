// A new version on trial: what a start of an installed program does while "current" names a version that has not
// yet reached its main window. Such a start watches the trial's program (started as its child): when the program
// reports its main window (confirm_start), the watch ends and the new version is the good one; when it ends or
// hangs before that, it is started again, up to TRIAL_STARTS starts in all, and then "current" goes back to the
// good version, the crash log records why (the next start's page shows it), and the good version starts. The start
// of a program (its main) and the process facility's restart (see program_to_restart) come here first.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "update/install_layout.h"

namespace tessel::update {

// Starts of a new version that do not reach its main window before it is given up.
inline constexpr int TRIAL_STARTS = 3;
// How long one start may take to reach its main window (the splash alone stays up for 4.2 s).
inline constexpr std::chrono::seconds TRIAL_START_LIMIT{90};
// Set in the environment of the trial's program that a watching start runs, so that it does not watch itself.
inline constexpr const char* TRIAL_CHILD_ENV = "TESSEL_TRIAL_START";

struct TrialOutcome {
    enum Kind {
        NoTrial,     // "current" is not on trial: start as usual
        Confirmed,   // the trial's program reached its main window and runs on: this start ends
        RolledBack,  // "current" names the good version again: start `program`
    } kind = NoTrial;
    std::filesystem::path program;
    std::string version;  // of RolledBack: the version given up
    int exit_code = 0;    // of Confirmed: what this start ends with
};

struct TrialWatch {
    std::vector<std::string> arguments;  // passed on to the trial's program
    std::chrono::milliseconds start_limit = TRIAL_START_LIMIT;
    std::chrono::milliseconds poll = std::chrono::milliseconds(100);
    std::string crash_log;  // where the rollback is recorded for the next start's page; empty: not recorded
};

// What the start of the program `version` of `layout` does (it is the good version or the one on trial, else the
// start is not a trial's). Blocks while it watches.
TrialOutcome watch_trial_start(const InstallLayout& layout, const std::string& version, const TrialWatch& watch);

// Called once the main window of `version` is up: a trial of it is confirmed (it becomes the good version).
void confirm_start(const InstallLayout& layout, const std::string& version);

// A rollback not yet told: its log line, once, at the start that follows it.
void report_rollback(const InstallLayout& layout);

}  // namespace tessel::update

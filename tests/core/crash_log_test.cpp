// The crash log and the panic hook: collecting records (blank, invalid and non-UTF-8 content, a collection that
// died half-way), and real crashes in child processes (SIGSEGV, SIGILL, SIGTRAP, an uncaught exception, panic()) each
// leaving one record that jq parses, also when the fault interrupts the allocator or the event writer.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <new>
#include <sstream>
#include <thread>
#include <vector>

#include "core/crash_log.h"
#include "core/panic.h"

namespace {

// A real invalid write, the fault these tests crash with. It is kept out of the sanitizers' null check, which would
// otherwise report it and stop the child before the signal reaches the hook under test.
__attribute__((noinline, no_sanitize("null"))) void write_through_null() {
    volatile int* volatile nowhere = nullptr;  // read back at run time, so the store cannot be proven void and dropped
    *nowhere = 1;
}

// Stand-ins for locks a fault can interrupt: the allocator's (every operator new of this executable takes it) and the
// event writer's (the emitter of "error://panic" takes it). A handler that allocates or emits waits on them forever.
std::mutex ALLOCATOR_LOCK;
std::atomic<bool> FAULT_IN_NEXT_ALLOCATION{false};
std::mutex EVENT_WRITER_LOCK;

}  // namespace

// Every allocation of this executable takes ALLOCATOR_LOCK; one asked to fault does so while holding it, as a fault
// inside the allocator leaves the allocator's own lock held. (The compiler cannot see that these three belong
// together where it inlines them.)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    const std::lock_guard lock(ALLOCATOR_LOCK);
    if (FAULT_IN_NEXT_ALLOCATION.exchange(false)) write_through_null();
    if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
    throw std::bad_alloc();
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

namespace tessel {
namespace {

namespace fs = std::filesystem;

class CrashLog : public ::testing::Test {
protected:
    void SetUp() override {
        folder = fs::temp_directory_path() / ("tessel-crash-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder);
        fs::create_directories(folder);
        path = (folder / "logs" / "crashes.jsonl").string();
    }
    void TearDown() override { fs::remove_all(folder); }

    void write(const std::string& text) const {
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }
    std::string read() const {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Runs `crash` in a child process whose panic hook writes to this test's crash log; returns the wait status.
    // `before_hook` runs in the child before the hook is installed.
    int crash_in_child(const std::function<void()>& crash, const std::function<void()>& before_hook = {}) const {
        const pid_t pid = ::fork();
        if (pid == 0) {
            // The child starts from the default fault dispositions, as the application does. A sanitizer build puts
            // its own fault handler there before main; the hook would chain to it (its report then ends the process
            // with SIGABRT), so the hook's own hand-over to the default action would go unproven there.
            for (const int fault : {SIGSEGV, SIGBUS, SIGFPE}) ::signal(fault, SIG_DFL);
            if (before_hook) before_hook();
            install_panic_hook();
            set_crash_log_path(path);
            try {
                crash();
            } catch (...) {
                std::_Exit(3);  // never back into the test framework in the child
            }
            std::_Exit(0);
        }
        return wait_for_child(pid);
    }

    // The child's wait status; a child still running after the deadline is a hung crash path: it is killed with
    // SIGKILL, which the callers' checks of the ending signal then report.
    static int wait_for_child(pid_t pid) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        int status = 0;
        while (::waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                ADD_FAILURE() << "the crashing child did not end";
                break;
            }
            ::usleep(2000);
        }
        return status;
    }

    fs::path folder;
    std::string path;
};

TEST_F(CrashLog, CollectsValidLinesInOrderSkippingBlankAndInvalidOnesAndRemovesTheFile) {
    write("{\"message\":\"one\"}\r\n\n   \nnot json\n{\"message\":\"two\"}");
    const auto records = take_crash_reports(path);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["message"], "one");
    EXPECT_EQ(records[1]["message"], "two");
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(take_crash_reports(path).empty());
}

TEST_F(CrashLog, AFileThatIsNotUtf8YieldsNothingAndStays) {
    write("{\"message\":\"one\"}\n\xff\xfe\n");
    EXPECT_TRUE(take_crash_reports(path).empty());
    EXPECT_TRUE(fs::exists(path));
    EXPECT_EQ(read(), "{\"message\":\"one\"}\n\xff\xfe\n");
}

TEST_F(CrashLog, RecordsOfACollectionThatDiedHalfWayComeFirstAndRecordsAppendedAfterTheRenameWaitForTheNextOne) {
    write("{\"n\":2}\n");
    std::ofstream(path + ".taking") << "{\"n\":1}\n";
    const auto records = take_crash_reports(path);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["n"], 1);
    EXPECT_EQ(records[1]["n"], 2);
    EXPECT_FALSE(fs::exists(path + ".taking"));
    ASSERT_TRUE(append_crash_line(path, "{\"n\":3}"));
    const auto next = take_crash_reports(path);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0]["n"], 3);
}

TEST_F(CrashLog, AppendsCreateTheFolderAndAPrivateFile) {
    ASSERT_TRUE(append_crash_line(path, "{}"));
    ASSERT_TRUE(append_crash_line(path, "{}"));
    EXPECT_EQ(read(), "{}\n{}\n");
    struct stat info{};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(CrashLog, TheLogFolderFollowsXdgDataHome) {
    const char* before = std::getenv("XDG_DATA_HOME");
    const std::string saved = before != nullptr ? before : "";
    ::setenv("XDG_DATA_HOME", folder.c_str(), 1);
    EXPECT_EQ(default_log_folder(), (folder / "app.qova.tessel" / "logs").string());
    ::setenv("XDG_DATA_HOME", "relative/path", 1);
    const auto fallback = default_log_folder();
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
        EXPECT_EQ(fallback, (fs::path(home) / ".local/share/app.qova.tessel/logs").string());
    }
    if (before != nullptr) ::setenv("XDG_DATA_HOME", saved.c_str(), 1); else ::unsetenv("XDG_DATA_HOME");
}

TEST_F(CrashLog, ASegmentationFaultLeavesOneRecordThatJqParsesAndStillEndsTheProcessBySignal) {
    const int status = crash_in_child([] {
        write_through_null();
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    EXPECT_EQ(std::system(("jq -e 'select(.message | test(\"SIGSEGV\")) | .thread == \"main\" and .version == \"0.5.16\" "
                           "and (.ts > 0) and (.frames | length > 0)' " + path + " > /dev/null").c_str()),
              0)
        << read();
    // Collected, the record is a full crash record whose backtrace places the faulting frames in this executable.
    const auto records = take_crash_reports(path);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["message"], "panicked at <signal>:0:0:\nfatal signal SIGSEGV");
    EXPECT_FALSE(records[0].contains("frames"));
    const std::string backtrace = records[0]["backtrace"];
    EXPECT_NE(backtrace.find(" 0# "), std::string::npos) << backtrace;
    EXPECT_NE(backtrace.find(fs::read_symlink("/proc/self/exe").string() + "+0x"), std::string::npos) << backtrace;
}

class LockingEmitter : public EventEmitter {
public:
    void emit(std::string_view, const nlohmann::ordered_json&) override { const std::lock_guard lock(EVENT_WRITER_LOCK); }
};

TEST_F(CrashLog, FaultsThatInterruptAnAllocationOrTheEventWriterEndTheProcessWithARecord) {
    struct Case {
        const char* name;
        std::function<void()> crash;
        int signal;
        const char* signal_name;
    };
    const std::vector<Case> cases{
        {"fault inside an allocation",
         [] {
             FAULT_IN_NEXT_ALLOCATION = true;
             ::operator delete(::operator new(4));  // called by name, so the pair cannot be optimised away
         },
         SIGSEGV, "SIGSEGV"},
        {"fault while the event writer's lock is held",
         [] {
             set_panic_app_handle(AppHandle(std::make_shared<LockingEmitter>()));
             const std::lock_guard lock(EVENT_WRITER_LOCK);
             write_through_null();
         },
         SIGSEGV, "SIGSEGV"},
        {"illegal instruction", [] { __builtin_trap(); }, SIGILL, "SIGILL"},
        {"trap", [] { ::raise(SIGTRAP); }, SIGTRAP, "SIGTRAP"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int status = crash_in_child(c.crash, [] { ::signal(SIGILL, SIG_DFL), ::signal(SIGTRAP, SIG_DFL); });
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), c.signal);  // its own signal: neither the deadline nor a kill ended it
        const auto records = take_crash_reports(path);
        ASSERT_EQ(records.size(), 1u) << read();
        EXPECT_EQ(records[0]["message"], std::string("panicked at <signal>:0:0:\nfatal signal ") + c.signal_name);
    }
}

TEST_F(CrashLog, AHandlerBeforeTheHookThatNeverReturnsCannotKeepTheProcessAlive) {
    const int status = crash_in_child([] { write_through_null(); }, [] {
        struct sigaction action{};
        action.sa_handler = [](int) {
            for (;;) ::pause();
        };
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGSEGV, &action, nullptr);
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGALRM);
    EXPECT_EQ(take_crash_reports(path).size(), 1u) << read();
}

TEST_F(CrashLog, AnUncaughtExceptionAndAPanicEachLeaveOneRecord) {
    int status = crash_in_child([] {
        std::thread([] { throw std::runtime_error("worker gave up"); }).join();
    });
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGABRT);
    // A panic that unwinds out of its thread ends the process, and is recorded once, where it was raised.
    status = crash_in_child([] { std::thread([] { panic("intentional"); }).join(); });
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGABRT);
    const auto records = take_crash_reports(path);
    ASSERT_EQ(records.size(), 2u) << read();
    EXPECT_NE(records[0]["message"].get<std::string>().find("worker gave up"), std::string::npos);
    EXPECT_EQ(records[0]["thread"], "<unnamed>");
    const std::string message = records[1]["message"];
    EXPECT_EQ(message.rfind("panicked at tests/core/crash_log_test.cpp:", 0), 0u) << message;
    EXPECT_EQ(message.substr(message.size() - std::string(":\nintentional").size()), ":\nintentional");
}

// Every descriptor the limit allows taken, as a process that runs out of them (too many peers) is: the log cannot be
// opened any more when the crash comes, and the descriptor kept from start takes the record.
void exhaust_descriptors() {
    const rlimit low{64, 64};
    ::setrlimit(RLIMIT_NOFILE, &low);
    while (::open("/dev/null", O_RDONLY | O_CLOEXEC) >= 0) {
    }
}

TEST_F(CrashLog, AProcessWithoutAFreeDescriptorStillLeavesItsRecord) {
#if defined(__SANITIZE_ADDRESS__) && defined(__clang__)
    // clang's AddressSanitizer reads the main thread's stack bounds from /proc/self/maps once the handler has written
    // the record, and with no descriptor left its own check fails ("pthread_getattr_np"). The release build and
    // g++'s ASan tree run this test.
    GTEST_SKIP() << "needs a free descriptor under clang's AddressSanitizer";
#endif
    const struct {
        const char* what;
        std::function<void()> crash;
        int signal;
        std::string message;
    } cases[] = {
        // GLib's answer to a wake-up descriptor it cannot make: g_error, a breakpoint trap.
        {"a trap", [] { ::raise(SIGTRAP); }, SIGTRAP, "panicked at <signal>:0:0:\nfatal signal SIGTRAP"},
        {"a panic", [] { std::thread([] { panic("out of descriptors"); }).join(); }, SIGABRT, ":\nout of descriptors"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
#if defined(__SANITIZE_ADDRESS__)
        // UBSan's dynamic type check asks whether a vtable is readable by writing it to a pipe; with no descriptor
        // left it cannot make one and takes the panic path's shared state for an invalid object. The release build
        // runs this case.
        if (c.signal == SIGABRT) continue;
#endif
        fs::remove_all(fs::path(path).parent_path());
        const int status = crash_in_child([&] {
            exhaust_descriptors();
            c.crash();
        });
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), c.signal);
        const auto records = take_crash_reports(path);
        ASSERT_EQ(records.size(), 1u) << read();
        EXPECT_TRUE(records[0]["message"].get<std::string>().ends_with(c.message)) << records[0]["message"];
    }
}

// A plug-in's own SIGSEGV handler, installed after ours: one that chains to the handler it replaced, as well-behaved
// crash reporters do, and one that ends the process by itself.
struct sigaction FOREIGN_PREVIOUS{};
void chaining_handler(int signal, siginfo_t* info, void* context) {
    if ((FOREIGN_PREVIOUS.sa_flags & SA_SIGINFO) != 0) FOREIGN_PREVIOUS.sa_sigaction(signal, info, context);
}
void exiting_handler(int, siginfo_t*, void*) { std::_Exit(7); }

void install_foreign_handler(void (*handler)(int, siginfo_t*, void*)) {
    struct sigaction action{};
    action.sa_sigaction = handler;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGSEGV, &action, &FOREIGN_PREVIOUS);
}

TEST_F(CrashLog, AHandlerInstalledByLoadedCodeDoesNotSilenceTheHookOnceItIsReinstalled) {
    struct Case {
        const char* name;
        void (*handler)(int, siginfo_t*, void*);
        bool reinstall;
        std::size_t records;
        int signal;       // the signal that ends the child, or 0
        int exit_status;  // its exit status when no signal does
    };
    for (const Case& c : {Case{"exits, not reinstalled", exiting_handler, false, 0, 0, 7},
                          Case{"exits, reinstalled", exiting_handler, true, 1, 0, 7},
                          Case{"chains back, reinstalled", chaining_handler, true, 1, SIGSEGV, 0}}) {
        SCOPED_TRACE(c.name);
        const int status = crash_in_child([&c] {
            install_foreign_handler(c.handler);
            if (c.reinstall) reinstall_panic_signal_handlers();
            write_through_null();
        });
        if (c.signal != 0) {
            ASSERT_TRUE(WIFSIGNALED(status)) << status;
            EXPECT_EQ(WTERMSIG(status), c.signal);
        } else {
            ASSERT_TRUE(WIFEXITED(status)) << status;
            EXPECT_EQ(WEXITSTATUS(status), c.exit_status);
        }
        EXPECT_EQ(take_crash_reports(path).size(), c.records) << read();
    }
}

TEST_F(CrashLog, AFaultHandlerThatWasThereBeforeTheHookRunsAfterTheRecordIsWritten) {
    // As a sanitizer's handler is: the hook writes its record, then hands the fault to it.
    const int status = crash_in_child([] { write_through_null(); }, [] { install_foreign_handler(exiting_handler); });
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 7);
    EXPECT_EQ(take_crash_reports(path).size(), 1u) << read();
}

TEST(PanicMessage, NamesTheLocationAndTheTextOrTheLocationAlone) {
    EXPECT_EQ(panic_message({std::string("debug: intentional test panic"), {"src/commands/mod.cpp", 172, 9}}),
              "panicked at src/commands/mod.cpp:172:9:\ndebug: intentional test panic");
    EXPECT_EQ(panic_message({std::nullopt, {"a.cpp", 1, 2}}), "panicked at a.cpp:1:2:");
    CrashRecord record{"bt", "m", "audio", 5, "0.5.16"};
    EXPECT_EQ(to_json(record).dump(), R"({"backtrace":"bt","message":"m","thread":"audio","ts":5,"version":"0.5.16"})");
}

}  // namespace
}  // namespace tessel

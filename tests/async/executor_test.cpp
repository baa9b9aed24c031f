// The run time's worker threads each carry a name of their own, "command-worker:1" to "command-worker:<n>", from
// the moment the executor is made (a worker that took two naming jobs would leave another unnamed).
#include <gtest/gtest.h>

#include <latch>
#include <mutex>
#include <set>
#include <string>

#include <boost/asio/post.hpp>

#include "async/executor.h"
#include "core/thread_name.h"
#include "support/thread_names.h"

namespace tessel::async {
namespace {

// The names of the workers, read by one job on each: every job waits until all of them run, so each is on a thread
// of its own.
std::set<std::string> worker_names(Executor& executor, std::size_t workers) {
    std::latch all_running(static_cast<std::ptrdiff_t>(workers) + 1);
    std::mutex mutex;
    std::set<std::string> names;
    for (std::size_t i = 0; i < workers; ++i)
        boost::asio::post(executor.tasks(), [&] {
            {
                std::lock_guard hold(mutex);
                names.insert(current_thread_name());
            }
            all_running.arrive_and_wait();
        });
    all_running.arrive_and_wait();
    executor.join();
    return names;
}

TEST(Executor, NamesEachWorkerOnce) {
    const struct {
        std::size_t asked;
        std::size_t workers;
    } cases[] = {{0, 1}, {1, 1}, {3, 3}, {8, 8}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asked);
        Executor executor(c.asked);
        // The system's names are cut at 15 bytes, the index with them; the full names stay with the threads.
        EXPECT_EQ(test::threads_named("command-worker:"), int(c.workers));
        std::set<std::string> expected;
        for (std::size_t i = 1; i <= c.workers; ++i) expected.insert("command-worker:" + std::to_string(i));
        EXPECT_EQ(worker_names(executor, c.workers), expected);
    }
}

}  // namespace
}  // namespace tessel::async

// Two copies of one type-erased strand executor, each dropped on its own thread with nothing else ordering them:
// Boost's own reference count is all that orders the last drop's free after the other drop. ThreadSanitizer cannot
// follow that count's acquire fence, so without the suppression of that one destructor (tests/support/
// sanitizer_options.cpp) this suite halts under TSan with a race on the freed executor.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>

#include "async/executor.h"
#include "support/eventually.h"

namespace tessel::async {
namespace {

TEST(ExecutorCopies, TheLastOfTwoCopiesDroppedOnTwoThreadsFreesTheStrandOnce) {
    Executor executor(1);
    std::optional<boost::asio::any_io_executor> mine{boost::asio::make_strand(executor.tasks())};
    std::optional<boost::asio::any_io_executor> theirs{*mine};
    // A relaxed flag tells this thread the other copy is gone without ordering the two drops for the sanitizer.
    std::atomic<bool> dropped{false};
    std::thread other([&] {
        theirs.reset();
        dropped.store(true, std::memory_order_relaxed);
    });
    ASSERT_TRUE(test::eventually([&] { return dropped.load(std::memory_order_relaxed); }));
    mine.reset();
    other.join();
}

}  // namespace
}  // namespace tessel::async

// Awaits a blocking job on the blocking pool from a task, without holding a worker thread meanwhile.
// Used by the commands' audio-thread bridge, play_cue, the plug-in commands and apply_virtual_devices.
#pragma once

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/blocking_pool.h"
#include "async/task_failure.h"

namespace tessel::async {

// The job's result, or none when it did not complete normally (it threw; the failure is reported as a panic).
template <typename F>
boost::asio::awaitable<std::optional<std::invoke_result_t<F&>>> run_blocking(BlockingPool& pool, F job) {
    using Result = std::invoke_result_t<F&>;
    using Signature = void(std::optional<Result>);
    auto executor = co_await boost::asio::this_coro::executor;
    auto initiation = [&pool, executor](auto handler, F job) {
        auto shared_handler = std::make_shared<decltype(handler)>(std::move(handler));
        auto shared_job = std::make_shared<F>(std::move(job));
        pool.submit([shared_handler, shared_job, executor] {
            std::optional<Result> result;
            try {
                result.emplace((*shared_job)());
            } catch (...) {
                report_task_failure(std::current_exception(), "blocking job");
            }
            boost::asio::post(executor, [shared_handler, result = std::move(result)]() mutable {
                (*shared_handler)(std::move(result));
            });
        });
    };
    // Built in its own statement: no temporary with a destructor spans the suspension (g++ 12 can destroy such a
    // temporary twice).
    auto operation = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, Signature>(
        std::move(initiation), boost::asio::use_awaitable, std::move(job));
    co_return co_await std::move(operation);
}

}  // namespace tessel::async

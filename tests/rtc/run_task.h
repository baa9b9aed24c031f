// Runs one coroutine on the run time and waits for its result, at most a deadline (the tests of src/rtc).
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace tessel::test {

// The task's result, or nothing when the deadline passed first.
template <typename T>
std::optional<T> run_task(const boost::asio::any_io_executor& executor, boost::asio::awaitable<T> task,
                          std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    auto promise = std::make_shared<std::promise<T>>();
    auto result = promise->get_future();
    auto wrapper = [](boost::asio::awaitable<T> inner, std::shared_ptr<std::promise<T>> done) -> boost::asio::awaitable<void> {
        try {
            auto value = co_await std::move(inner);
            done->set_value(std::move(value));
        } catch (...) {
            done->set_exception(std::current_exception());
        }
    };
    boost::asio::co_spawn(executor, wrapper(std::move(task), promise), boost::asio::detached);
    if (result.wait_for(deadline) != std::future_status::ready) return std::nullopt;
    return result.get();
}

// A task without result: whether it ended before the deadline.
inline bool run_task(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task,
                     std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    auto wrapped = [](boost::asio::awaitable<void> inner) -> boost::asio::awaitable<bool> {
        co_await std::move(inner);
        co_return true;
    };
    return run_task(executor, wrapped(std::move(task)), deadline).has_value();
}

}  // namespace tessel::test

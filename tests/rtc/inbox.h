// What handlers on the run time's workers saw, in order, for a test thread to read.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace tessel::test {

class Inbox {
public:
    void add(std::string item) {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(item));
    }
    std::vector<std::string> get() const {
        std::lock_guard lock(mutex_);
        return items_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> items_;
};

}  // namespace tessel::test

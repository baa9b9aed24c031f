// Which nodes' live readings the page draws. The page names them whenever a panel that draws readings appears or
// goes, and the meter tick sends readings only for those; until the page first says (a tool, a test harness, a
// page that never reports), every node counts as shown. The process has one record: application commands come
// from the one main window's page.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace tessel {

// The most nodes the page may name at once (a pipeline the editor can lay out has far fewer).
inline constexpr std::size_t MAX_SHOWN_NODES = 4096;

class ShownNodes {
public:
    using Set = std::set<std::string, std::less<>>;

    // What is shown now; null while every node is. Cheap: one lock and a reference count.
    std::shared_ptr<const Set> snapshot() const;
    void show_only(Set nodes);
    void show_every_node();

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const Set> shown_;  // null: every node
};

// The process's record, written by the page's command and read by every meter tick.
ShownNodes& shown_nodes();

// Whether `snapshot` (of ShownNodes::snapshot) counts `node_id` as shown.
inline bool shows(const std::shared_ptr<const ShownNodes::Set>& snapshot, std::string_view node_id) {
    return !snapshot || snapshot->contains(node_id);
}

}  // namespace tessel

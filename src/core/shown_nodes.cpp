// The shown-node set: replaced whole under a lock, read as a shared snapshot so a reader never copies it.
#include "core/shown_nodes.h"

namespace tessel {

std::shared_ptr<const ShownNodes::Set> ShownNodes::snapshot() const {
    std::lock_guard lock(mutex_);
    return shown_;
}

void ShownNodes::show_only(Set nodes) {
    auto next = std::make_shared<const Set>(std::move(nodes));
    std::lock_guard lock(mutex_);
    shown_ = std::move(next);
}

void ShownNodes::show_every_node() {
    std::lock_guard lock(mutex_);
    shown_.reset();
}

ShownNodes& shown_nodes() {
    static ShownNodes record;
    return record;
}

}  // namespace tessel

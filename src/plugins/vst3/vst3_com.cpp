// The host-side VST3 objects. No method logs or throws; bad arguments are answered with result codes.
#include "plugins/vst3/vst3_com.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace tessel {

using namespace vst3_abi;

// Drops one reference and deletes the object when the count reaches 0. The count starts at 1 for
// the maker, so make, one add_ref and two releases end in deletion. The acquire-release order
// makes writes by threads that released earlier visible to the one that runs the destructor.
std::uint32_t Vst3ComObject::release() {
    const std::int64_t left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    // Returns the local copy, because after the delete above no member may be touched.
    return static_cast<std::uint32_t>(left);
}

// Shared by the interface tables built on UNKNOWN. The slot behind self leads to the owner, whose
// interface_for picks the slot to hand out. The reference is taken on the owner, so an object with
// several slots still has one count, and the caller owes one release for each successful query.
tresult Vst3ComObject::query_interface(void* self, const std::uint8_t* iid, void** obj) {
    if (!iid || !obj) return kInvalidArgument;
    Vst3ComObject* owner = owner_of(self);
    void* found = owner->interface_for(iid);
    if (!found) return kNoInterface;
    owner->add_ref();
    *obj = found;
    return kResultOk;
}

// --- host application -------------------------------------------------------------------------------------------

Vst3HostApplication::Vst3HostApplication() {
    // The table is static and shared by all instances, while the slot pairs it with this object.
    // UNKNOWN comes first because callers reach the three base functions through the start of any
    // interface table.
    static constexpr IHostApplicationVtbl vtbl{UNKNOWN, &get_name, &create_instance};
    slot_ = {&vtbl, this};
}

void* Vst3HostApplication::interface_for(const std::uint8_t* iid) {
    if (same_tuid(iid, FUNKNOWN_IID) || same_tuid(iid, IHOST_APPLICATION_IID)) return &slot_;
    return nullptr;
}

tresult Vst3HostApplication::get_name(void*, TChar* name) {
    if (!name) return kInvalidArgument;
    static constexpr std::u16string_view HOST_NAME = u"Qova Tessel";
    // The caller's buffer must hold 128 units, since all of them are written. The name takes 11,
    // so the 117 zeros left behind it terminate the string.
    std::fill_n(name, 128, u'\0');
    std::copy(HOST_NAME.begin(), HOST_NAME.end(), name);
    return kResultOk;
}

tresult Vst3HostApplication::create_instance(void*, const std::uint8_t* cid, const std::uint8_t*, void** obj) {
    if (!cid || !obj) return kInvalidArgument;
    // The new object's initial reference passes to the caller, which must release it; the host
    // keeps no pointer to it.
    if (same_tuid(cid, IMESSAGE_IID)) {
        *obj = Vst3Message::make()->message();
        return kResultOk;
    }
    if (same_tuid(cid, IATTRIBUTE_LIST_IID)) {
        *obj = Vst3AttributeList::make()->attribute_list();
        return kResultOk;
    }
    *obj = nullptr;
    return kNotImplemented;
}

// --- attribute list ---------------------------------------------------------------------------------------------

Vst3AttributeList::Vst3AttributeList() {
    static constexpr IAttributeListVtbl vtbl{UNKNOWN,    &set_int,    &get_int,    &set_float, &get_float,
                                             &set_string, &get_string, &set_binary, &get_binary};
    slot_ = {&vtbl, this};
}

void* Vst3AttributeList::interface_for(const std::uint8_t* iid) {
    if (same_tuid(iid, FUNKNOWN_IID) || same_tuid(iid, IATTRIBUTE_LIST_IID)) return &slot_;
    return nullptr;
}

tresult Vst3AttributeList::set_int(void* self, const char* id, std::int64_t v) {
    if (!id) return kInvalidArgument;
    // Setting an id again replaces the earlier value, even one of another type. The id is copied
    // into the map key, so the caller's string need not outlive the call.
    of(self).values_.insert_or_assign(id, Value(v));
    return kResultOk;
}

tresult Vst3AttributeList::set_float(void* self, const char* id, double v) {
    if (!id) return kInvalidArgument;
    of(self).values_.insert_or_assign(id, Value(v));
    return kResultOk;
}

tresult Vst3AttributeList::set_string(void* self, const char* id, const TChar* s) {
    if (!id || !s) return kInvalidArgument;
    // Copies up to the first zero unit, so s must be zero-terminated.
    of(self).values_.insert_or_assign(id, Value(std::u16string(s)));
    return kResultOk;
}

tresult Vst3AttributeList::set_binary(void* self, const char* id, const void* data, std::uint32_t size) {
    if (!id || !data) return kInvalidArgument;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    // The bytes are copied, so the caller may reuse its buffer at once. A size of 0 with a
    // non-null pointer stores an empty list, which is still found by get_binary.
    of(self).values_.insert_or_assign(id, Value(std::vector<std::uint8_t>(bytes, bytes + size)));
    return kResultOk;
}

// Backs get_int and get_float. The stored type must match exactly: a value stored by set_int is
// not converted for get_float, which answers kResultFalse. On a missing id or another type, out is
// left untouched.
template <typename T>
tresult Vst3AttributeList::get_value(void* self, const char* id, T* out) {
    if (!id || !out) return kInvalidArgument;
    auto& values = of(self).values_;
    const auto it = values.find(id);
    if (it == values.end() || !std::holds_alternative<T>(it->second)) return kResultFalse;
    *out = std::get<T>(it->second);
    return kResultOk;
}

tresult Vst3AttributeList::get_int(void* self, const char* id, std::int64_t* v) { return get_value(self, id, v); }
tresult Vst3AttributeList::get_float(void* self, const char* id, double* v) { return get_value(self, id, v); }

tresult Vst3AttributeList::get_string(void* self, const char* id, TChar* s, std::uint32_t size_bytes) {
    if (!id || !s) return kInvalidArgument;
    auto& values = of(self).values_;
    const auto it = values.find(id);
    if (it == values.end() || !std::holds_alternative<std::u16string>(it->second)) return kResultFalse;
    // The size is given in bytes but text is stored in two-byte units, so 8 bytes give a capacity
    // of 4, and an odd 9 also gives 4.
    const std::uint32_t capacity = size_bytes / 2;
    if (capacity == 0) return kResultOk;  // no room even for the zero unit: nothing is written
    const auto& text = std::get<std::u16string>(it->second);
    // One unit is kept for the terminator. With a capacity of 4, a six-unit text is cut to 3 units
    // plus the zero, and the call still returns kResultOk.
    const std::size_t n = std::min<std::size_t>(text.size(), capacity - 1);
    std::copy_n(text.data(), n, s);
    s[n] = u'\0';
    return kResultOk;
}

// Hands out a pointer into the stored bytes, not a copy. It holds only until the same id is set
// again or the list is destroyed, and the caller must not free it.
tresult Vst3AttributeList::get_binary(void* self, const char* id, const void** data, std::uint32_t* size) {
    if (!id || !data || !size) return kInvalidArgument;
    auto& values = of(self).values_;
    const auto it = values.find(id);
    if (it == values.end() || !std::holds_alternative<std::vector<std::uint8_t>>(it->second)) return kResultFalse;
    const auto& bytes = std::get<std::vector<std::uint8_t>>(it->second);
    *data = bytes.data();
    *size = static_cast<std::uint32_t>(bytes.size());
    return kResultOk;
}

// --- message ----------------------------------------------------------------------------------------------------

Vst3Message::Vst3Message() : attributes_(Vst3AttributeList::make()) {
    static constexpr IMessageVtbl vtbl{UNKNOWN, &get_message_id, &set_message_id, &get_attributes};
    slot_ = {&vtbl, this};
}

// Drops only the message's own reference. If a plug-in has added one to the attribute list, the
// list outlives the message.
Vst3Message::~Vst3Message() { attributes_->release(); }

void* Vst3Message::interface_for(const std::uint8_t* iid) {
    if (same_tuid(iid, FUNKNOWN_IID) || same_tuid(iid, IMESSAGE_IID)) return &slot_;
    return nullptr;
}

// The pointer refers to the message's own string, so it is valid only until the next
// set_message_id or the end of the message.
const char* Vst3Message::get_message_id(void* self) { return of(self).id_.c_str(); }
void Vst3Message::set_message_id(void* self, const char* id) { of(self).id_ = id ? id : ""; }
// Borrowed pointer: no reference is added, so a caller that keeps the list beyond the message must
// add its own.
void* Vst3Message::get_attributes(void* self) { return of(self).attributes_->attribute_list(); }

// --- component handler ------------------------------------------------------------------------------------------

Vst3ComponentHandler::Vst3ComponentHandler(std::shared_ptr<Vst3EditSink> sink) : sink_(std::move(sink)) {
    // The calls before and after perform_edit share edit_mark, which accepts them and does
    // nothing, so the sink hears of values and restarts but not of where an edit begins or ends.
    static constexpr IComponentHandlerVtbl vtbl{UNKNOWN, &edit_mark, &perform_edit, &edit_mark,
                                                &restart_component};
    slot_ = {&vtbl, this};
}

void* Vst3ComponentHandler::interface_for(const std::uint8_t* iid) {
    if (same_tuid(iid, FUNKNOWN_IID) || same_tuid(iid, ICOMPONENT_HANDLER_IID)) return &slot_;
    return nullptr;
}

tresult Vst3ComponentHandler::perform_edit(void* self, ParamID id, ParamValue value) {
    // Without a sink the edit is dropped and still answered with kResultOk.
    if (auto& sink = of(self).sink_) sink->perform_edit(id, value);
    return kResultOk;
}

tresult Vst3ComponentHandler::restart_component(void* self, std::int32_t flags) {
    if (auto& sink = of(self).sink_) sink->restart(flags);
    return kResultOk;
}

// --- memory stream ----------------------------------------------------------------------------------------------

Vst3MemoryStream::Vst3MemoryStream(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {
    static constexpr IBStreamVtbl stream_vtbl{UNKNOWN, &read, &write, &seek, &tell};
    static constexpr ISizeableStreamVtbl sizeable_vtbl{UNKNOWN, &get_size, &set_size};
    stream_slot_ = {&stream_vtbl, this};
    sizeable_slot_ = {&sizeable_vtbl, this};
}

void* Vst3MemoryStream::interface_for(const std::uint8_t* iid) {
    // FUnknown is answered with the stream slot whichever slot was asked, so a caller comparing
    // FUnknown pointers sees one object behind both interfaces.
    if (same_tuid(iid, FUNKNOWN_IID) || same_tuid(iid, IBSTREAM_IID)) return &stream_slot_;
    if (same_tuid(iid, ISIZEABLE_STREAM_IID)) return &sizeable_slot_;
    return nullptr;
}

tresult Vst3MemoryStream::read(void* self, void* buffer, std::int32_t n, std::int32_t* done) {
    if (!buffer || n < 0) return kInvalidArgument;
    auto& s = of(self);
    const auto size = static_cast<std::int64_t>(s.bytes_.size());
    // The cursor may lie past the end after a seek or a shrinking set_size. Clamping the start
    // keeps the count from going negative, so such a read yields 0 bytes.
    const std::int64_t start = std::min(s.cursor_, size);
    // With 10 bytes, the cursor at 8 and n of 4, the count is 2 and the cursor ends at 10. A short
    // read is still kResultOk, so callers must look at done.
    const std::int64_t count = std::min<std::int64_t>(size - start, n);
    if (count > 0) std::memcpy(buffer, s.bytes_.data() + start, static_cast<std::size_t>(count));
    s.cursor_ = start + count;
    if (done) *done = static_cast<std::int32_t>(count);
    return kResultOk;
}

tresult Vst3MemoryStream::write(void* self, void* buffer, std::int32_t n, std::int32_t* done) {
    if (!buffer || n < 0) return kInvalidArgument;
    auto& s = of(self);
    const auto end = static_cast<std::size_t>(s.cursor_) + static_cast<std::size_t>(n);
    // Writing past the end grows the list and fills any gap with zeros: with 4 bytes, the cursor
    // at 6 and n of 2, the size becomes 8 and bytes 4 and 5 are 0. Writing inside the list
    // overwrites in place and never shrinks it.
    if (end > s.bytes_.size()) s.bytes_.resize(end, 0);
    if (n > 0) std::memcpy(s.bytes_.data() + s.cursor_, buffer, static_cast<std::size_t>(n));
    s.cursor_ += n;
    if (done) *done = n;
    return kResultOk;
}

tresult Vst3MemoryStream::seek(void* self, std::int64_t pos, std::int32_t mode, std::int64_t* result) {
    auto& s = of(self);
    std::int64_t base = 0;
    switch (mode) {
        case kIBSeekSet: base = 0; break;
        case kIBSeekCur: base = s.cursor_; break;
        case kIBSeekEnd: base = static_cast<std::int64_t>(s.bytes_.size()); break;
        default: return kInvalidArgument;
    }
    std::int64_t target = 0;
    // A sum beyond the 64-bit range is pinned to the nearest limit, since signed overflow would be
    // undefined.
    if (__builtin_add_overflow(base, pos, &target))
        target = pos > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    // The target may lie past the end but not before the start. With 10 bytes, an offset of -4
    // from the end gives 6, while -11 gives -1 and is refused with the cursor unmoved.
    if (target < 0) return kInvalidArgument;
    s.cursor_ = target;
    if (result) *result = target;
    return kResultOk;
}

tresult Vst3MemoryStream::tell(void* self, std::int64_t* pos) {
    if (!pos) return kInvalidArgument;
    *pos = of(self).cursor_;
    return kResultOk;
}

tresult Vst3MemoryStream::get_size(void* self, std::int64_t* size) {
    if (!size) return kInvalidArgument;
    *size = static_cast<std::int64_t>(of(self).bytes_.size());
    return kResultOk;
}

tresult Vst3MemoryStream::set_size(void* self, std::int64_t size) {
    if (size < 0) return kInvalidArgument;
    // Growth is zero-filled and shrinking drops the tail. The cursor stays where it was, even if
    // that is now past the end.
    of(self).bytes_.resize(static_cast<std::size_t>(size), 0);
    return kResultOk;
}

// --- plug frame and run loop ------------------------------------------------------------------------------------

Vst3PlugFrame::Vst3PlugFrame(std::unique_ptr<Vst3EditorWindowTarget> target, MainLoop* loop)
    : target_(std::move(target)), loop_(loop) {
    static constexpr IPlugFrameVtbl frame_vtbl{UNKNOWN, &resize_view};
    static constexpr IRunLoopVtbl run_loop_vtbl{UNKNOWN, &register_event_handler, &unregister_event_handler,
                                                &register_timer, &unregister_timer};
    frame_slot_ = {&frame_vtbl, this};
    run_loop_slot_ = {&run_loop_vtbl, this};
}

// Registrations hold references to plug-in handlers and watches that call them, so both must end
// before the frame goes.
Vst3PlugFrame::~Vst3PlugFrame() { clear_run_loop(); }

void* Vst3PlugFrame::interface_for(const std::uint8_t* iid) {
    if (same_tuid(iid, FUNKNOWN_IID) || same_tuid(iid, IPLUG_FRAME_IID)) return &frame_slot_;
    // The run loop is offered only when there is a main loop, because add_watch uses loop_ without
    // checking it.
    if (loop_ && same_tuid(iid, IRUN_LOOP_IID)) return &run_loop_slot_;
    return nullptr;
}

// Asks the host window for the new size, then tells the view through onSize, whose result is
// returned. The view gets the caller's rectangle as it came, not the clamped size.
tresult Vst3PlugFrame::resize_view(void* self, void* view, ViewRect* rect) {
    if (!view || !rect) return kInvalidArgument;
    // Subtracting in 64 bits avoids overflow with extreme coordinates. An empty or inverted
    // rectangle becomes 1 wide, for example left 10 and right 10.
    const std::int64_t width = std::max<std::int64_t>(std::int64_t{rect->right} - rect->left, 1);
    const std::int64_t height = std::max<std::int64_t>(std::int64_t{rect->bottom} - rect->top, 1);
    if (auto& target = of(self).target_)
        target->resize(static_cast<std::uint32_t>(std::min<std::int64_t>(width, UINT32_MAX)),
                       static_cast<std::uint32_t>(std::min<std::int64_t>(height, UINT32_MAX)));
    return vtbl_of<IPlugViewVtbl>(view).onSize(view, rect);
}

// Common to event handlers and timers. The callback holds the raw handler pointer, and the
// reference added after a successful watch keeps that handler alive until remove_watches or
// clear_run_loop releases it. On failure no reference is taken and the descriptor stays with the
// caller.
tresult Vst3PlugFrame::add_watch(void* handler, int fd, bool timer) {
    // Runs on the loop thread while the registration lasts; unregistering removes the watch first.
    const std::uint64_t watch = loop_->watch_fd(fd, FD_READ, [handler, timer](int ready_fd, std::uint32_t) {
        if (timer) {
            // Reading takes the expiry count and resets it; left unread, the timer descriptor
            // would stay readable. Several expiries that pass before the read lead to a single
            // onTimer call.
            std::uint64_t expirations = 0;
            (void)!::read(ready_fd, &expirations, sizeof(expirations));
            vtbl_of<ITimerHandlerVtbl>(handler).onTimer(handler);
        } else {
            vtbl_of<IEventHandlerVtbl>(handler).onFDIsSet(handler, ready_fd);
        }
    });
    if (watch == 0) return kResultFalse;
    vst3_abi::add_ref(handler);
    watches_.push_back({handler, fd, timer, watch});
    return kResultOk;
}

// Removes all registrations of this handler of the given kind, so an object registered as both a
// timer and an event handler keeps the other kind. Answers kResultFalse when none matched.
tresult Vst3PlugFrame::remove_watches(void* handler, bool timer) {
    // Matches leave watches_ before anything is released, because a release may run plug-in code
    // that calls back into this frame while the list would still be being walked.
    std::vector<Watch> gone;
    for (auto it = watches_.begin(); it != watches_.end();) {
        if (it->handler == handler && it->timer == timer) {
            gone.push_back(*it);
            it = watches_.erase(it);
        } else {
            ++it;
        }
    }
    for (const Watch& w : gone) {
        // The order matters: the loop must stop watching before the descriptor is closed and
        // before the handler it would call can be destroyed.
        loop_->unwatch_fd(w.watch);
        // Timer descriptors were created by register_timer and are closed here. Event descriptors
        // came from the plug-in and stay open.
        if (w.timer) ::close(w.fd);
        vst3_abi::release(w.handler);
    }
    return gone.empty() ? kResultFalse : kResultOk;
}

void Vst3PlugFrame::clear_run_loop() {
    std::vector<Watch> gone;
    // Swapping empties the member list first, so a nested call during a release finds nothing
    // left, and a second clear does nothing.
    gone.swap(watches_);
    for (const Watch& w : gone) {
        if (loop_) loop_->unwatch_fd(w.watch);
        if (w.timer) ::close(w.fd);
        vst3_abi::release(w.handler);
    }
}

tresult Vst3PlugFrame::register_event_handler(void* self, void* handler, int fd) {
    if (!handler || fd < 0) return kInvalidArgument;
    return of(self).add_watch(handler, fd, false);
}

tresult Vst3PlugFrame::unregister_event_handler(void* self, void* handler) {
    if (!handler) return kInvalidArgument;
    return of(self).remove_watches(handler, false);
}

tresult Vst3PlugFrame::register_timer(void* self, void* handler, std::uint64_t ms) {
    // An interval of 0 is refused, as a zero it_value would disarm the timer instead of starting
    // it.
    if (!handler || ms == 0) return kInvalidArgument;
    const int fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd < 0) return kResultFalse;
    itimerspec spec{};
    // Splits milliseconds into seconds and nanoseconds: 1500 gives 1 second and 500000000
    // nanoseconds, keeping tv_nsec below the one billion the system call accepts.
    spec.it_interval.tv_sec = static_cast<time_t>(ms / 1000);
    spec.it_interval.tv_nsec = static_cast<long>((ms % 1000) * 1000000);
    // The first expiry comes one full interval after registration, then the timer repeats.
    spec.it_value = spec.it_interval;
    if (::timerfd_settime(fd, 0, &spec, nullptr) != 0) {
        ::close(fd);
        return kResultFalse;
    }
    const tresult added = of(self).add_watch(handler, fd, true);
    // The descriptor becomes the registration's only on success, so a failed add must close it
    // here.
    if (added != kResultOk) ::close(fd);
    return added;
}

tresult Vst3PlugFrame::unregister_timer(void* self, void* handler) {
    if (!handler) return kInvalidArgument;
    return of(self).remove_watches(handler, true);
}

// --- parameter changes ------------------------------------------------------------------------------------------

Vst3ParameterChanges::Vst3ParameterChanges() {
    static constexpr IParameterChangesVtbl vtbl{UNKNOWN, &count, &data, &add_data};
    // Queues need their own query function, since a queue must answer with its own slot while
    // interface_for knows only the outer object. Reference counting is still the shared kind,
    // through the slot's owner.
    static constexpr IParamValueQueueVtbl queue_vtbl{{&queue_query, &add_ref_slot, &release_slot},
                                                     &queue_id, &queue_points, &queue_point, &queue_add_point};
    slot_ = {&vtbl, this};
    // Each queue's owner is the whole change list, so a reference to a queue keeps the pool alive.
    // The slot must remain the first member of Queue, because queue_of turns the slot's address
    // straight into the queue.
    for (Queue& q : queues_) q.slot = {&queue_vtbl, this};
}

void* Vst3ParameterChanges::interface_for(const std::uint8_t* iid) {
    if (same_tuid(iid, FUNKNOWN_IID) || same_tuid(iid, IPARAMETER_CHANGES_IID)) return &slot_;
    return nullptr;
}

// Takes the next queue without allocating or merging: adding the same id twice uses two queues.
// After 64 adds it returns false until reset.
bool Vst3ParameterChanges::add(std::uint32_t param_id, double value) {
    if (used_ >= POOL) return false;
    Queue& q = queues_[used_++];
    q.id = param_id;
    q.value = value;
    q.point = true;
    return true;
}

std::int32_t Vst3ParameterChanges::count(void* self) { return static_cast<std::int32_t>(of(self).used_); }

void* Vst3ParameterChanges::data(void* self, std::int32_t index) {
    auto& changes = of(self);
    // Queues past used_ may still hold an id from an earlier block, so they are not reachable by
    // index. The returned pointer is borrowed, with no reference added.
    if (index < 0 || static_cast<std::size_t>(index) >= changes.used_) return nullptr;
    return &changes.queues_[static_cast<std::size_t>(index)].slot;
}

tresult Vst3ParameterChanges::queue_query(void* self, const std::uint8_t* iid, void** obj) {
    if (!iid || !obj) return kInvalidArgument;
    if (!same_tuid(iid, FUNKNOWN_IID) && !same_tuid(iid, IPARAM_VALUE_QUEUE_IID)) return kNoInterface;
    // The reference counts against the whole change list, not the single queue.
    owner_of(self)->add_ref();
    *obj = self;
    return kResultOk;
}

ParamID Vst3ParameterChanges::queue_id(void* self) { return queue_of(self).id; }
std::int32_t Vst3ParameterChanges::queue_points(void* self) { return queue_of(self).point ? 1 : 0; }

tresult Vst3ParameterChanges::queue_point(void* self, std::int32_t index, std::int32_t* offset, double* value) {
    const Queue& q = queue_of(self);
    // A queue holds at most one point, so only index 0 is valid, and only while the queue is in
    // use.
    if (index != 0 || !q.point) return kInvalidArgument;
    if (offset) *offset = 0;
    if (value) *value = q.value;
    return kResultOk;
}

}  // namespace tessel

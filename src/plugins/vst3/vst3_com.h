// The objects the host implements for a VST3 plug-in: the host application, component handler, memory stream,
// message and attribute list, plug frame (with the Linux run loop) and the per-block parameter changes. Each is
// reference-counted and handed to plug-ins as interface pointers; made by instance creation, the registry and
// the processing node.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "core/main_loop.h"
#include "plugins/vst3/abi/component.h"
#include "plugins/vst3/abi/host.h"

namespace tessel {

// The common shape: an atomic reference count (a new object starts at 1, owned by its maker), a second count
// for the host's own weak references, and one interface slot per interface. An interface pointer is the address
// of a slot; its first word is the interface table, its second finds the object.
class Vst3ComObject {
public:
    Vst3ComObject(const Vst3ComObject&) = delete;
    Vst3ComObject& operator=(const Vst3ComObject&) = delete;

    std::uint32_t add_ref() { return static_cast<std::uint32_t>(refs_.fetch_add(1, std::memory_order_relaxed) + 1); }
    std::uint32_t release();
    std::int64_t ref_count() const { return refs_.load(std::memory_order_acquire); }

protected:
    struct Slot {
        const void* vtbl;
        Vst3ComObject* owner;
    };
    Vst3ComObject() = default;
    virtual ~Vst3ComObject() = default;
    // The interface pointer answered for `iid` (FUnknown answers the first), or null.
    virtual void* interface_for(const std::uint8_t* iid) = 0;

    static Vst3ComObject* owner_of(void* self) { return static_cast<Slot*>(self)->owner; }
    static vst3_abi::tresult query_interface(void* self, const std::uint8_t* iid, void** obj);
    static std::uint32_t add_ref_slot(void* self) { return owner_of(self)->add_ref(); }
    static std::uint32_t release_slot(void* self) { return owner_of(self)->release(); }
    static constexpr vst3_abi::FUnknownVtbl UNKNOWN{&query_interface, &add_ref_slot, &release_slot};

private:
    std::atomic<std::int64_t> refs_{1};
    std::atomic<std::int64_t> weak_refs_{0};
};

// Releases one reference of an interface pointer when it goes.
struct Vst3Releaser {
    void operator()(void* p) const {
        if (p) vst3_abi::release(p);
    }
};
using Vst3Ref = std::unique_ptr<void, Vst3Releaser>;

// IHostApplication: the host's name and new messages and attribute lists.
class Vst3HostApplication final : public Vst3ComObject {
public:
    static Vst3HostApplication* make() { return new Vst3HostApplication(); }
    void* host_application() { return &slot_; }

private:
    Vst3HostApplication();
    void* interface_for(const std::uint8_t* iid) override;
    static vst3_abi::tresult get_name(void* self, vst3_abi::TChar* name);
    static vst3_abi::tresult create_instance(void* self, const std::uint8_t* cid, const std::uint8_t* iid,
                                             void** obj);
    Slot slot_;
};

class Vst3AttributeList final : public Vst3ComObject {
public:
    static Vst3AttributeList* make() { return new Vst3AttributeList(); }
    void* attribute_list() { return &slot_; }
    std::size_t size() const { return values_.size(); }

private:
    using Value = std::variant<std::int64_t, double, std::u16string, std::vector<std::uint8_t>>;
    Vst3AttributeList();
    void* interface_for(const std::uint8_t* iid) override;
    static Vst3AttributeList& of(void* self) { return *static_cast<Vst3AttributeList*>(owner_of(self)); }
    static vst3_abi::tresult set_int(void* self, const char* id, std::int64_t v);
    static vst3_abi::tresult get_int(void* self, const char* id, std::int64_t* v);
    static vst3_abi::tresult set_float(void* self, const char* id, double v);
    static vst3_abi::tresult get_float(void* self, const char* id, double* v);
    static vst3_abi::tresult set_string(void* self, const char* id, const vst3_abi::TChar* s);
    static vst3_abi::tresult get_string(void* self, const char* id, vst3_abi::TChar* s, std::uint32_t size_bytes);
    static vst3_abi::tresult set_binary(void* self, const char* id, const void* data, std::uint32_t size);
    static vst3_abi::tresult get_binary(void* self, const char* id, const void** data, std::uint32_t* size);
    template <typename T>
    static vst3_abi::tresult get_value(void* self, const char* id, T* out);
    Slot slot_;
    std::map<std::string, Value> values_;
};

class Vst3Message final : public Vst3ComObject {
public:
    static Vst3Message* make() { return new Vst3Message(); }
    void* message() { return &slot_; }

private:
    Vst3Message();
    ~Vst3Message() override;
    void* interface_for(const std::uint8_t* iid) override;
    static Vst3Message& of(void* self) { return *static_cast<Vst3Message*>(owner_of(self)); }
    static const char* get_message_id(void* self);
    static void set_message_id(void* self, const char* id);
    static void* get_attributes(void* self);
    Slot slot_;
    Vst3AttributeList* attributes_;
    std::string id_;
};

// What a component handler reports to.
class Vst3EditSink {
public:
    virtual ~Vst3EditSink() = default;
    virtual void perform_edit(std::uint32_t param_id, double normalized) = 0;
    virtual void restart(std::int32_t flags) = 0;
};

class Vst3ComponentHandler final : public Vst3ComObject {
public:
    static Vst3ComponentHandler* make(std::shared_ptr<Vst3EditSink> sink) {
        return new Vst3ComponentHandler(std::move(sink));
    }
    void* component_handler() { return &slot_; }

private:
    explicit Vst3ComponentHandler(std::shared_ptr<Vst3EditSink> sink);
    void* interface_for(const std::uint8_t* iid) override;
    static Vst3ComponentHandler& of(void* self) { return *static_cast<Vst3ComponentHandler*>(owner_of(self)); }
    static vst3_abi::tresult edit_mark(void*, vst3_abi::ParamID) { return vst3_abi::kResultOk; }
    static vst3_abi::tresult perform_edit(void* self, vst3_abi::ParamID id, vst3_abi::ParamValue value);
    static vst3_abi::tresult restart_component(void* self, std::int32_t flags);
    Slot slot_;
    std::shared_ptr<Vst3EditSink> sink_;
};

// IBStream and ISizeableStream over a byte list.
class Vst3MemoryStream final : public Vst3ComObject {
public:
    static Vst3MemoryStream* make(std::vector<std::uint8_t> bytes = {}) {
        return new Vst3MemoryStream(std::move(bytes));
    }
    void* stream() { return &stream_slot_; }
    void* sizeable() { return &sizeable_slot_; }
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }
    std::int64_t cursor() const { return cursor_; }

private:
    explicit Vst3MemoryStream(std::vector<std::uint8_t> bytes);
    void* interface_for(const std::uint8_t* iid) override;
    static Vst3MemoryStream& of(void* self) { return *static_cast<Vst3MemoryStream*>(owner_of(self)); }
    static vst3_abi::tresult read(void* self, void* buffer, std::int32_t n, std::int32_t* done);
    static vst3_abi::tresult write(void* self, void* buffer, std::int32_t n, std::int32_t* done);
    static vst3_abi::tresult seek(void* self, std::int64_t pos, std::int32_t mode, std::int64_t* result);
    static vst3_abi::tresult tell(void* self, std::int64_t* pos);
    static vst3_abi::tresult get_size(void* self, std::int64_t* size);
    static vst3_abi::tresult set_size(void* self, std::int64_t size);
    Slot stream_slot_;
    Slot sizeable_slot_;
    std::vector<std::uint8_t> bytes_;
    std::int64_t cursor_ = 0;
};

// The node's editor window as a plug frame sees it: resizing posts an inner-size request and returns at once.
class Vst3EditorWindowTarget {
public:
    virtual ~Vst3EditorWindowTarget() = default;
    virtual void resize(std::uint32_t width, std::uint32_t height) = 0;
};

// IPlugFrame, and the Linux IRunLoop that editors ask it for: descriptor handlers and timers run on the UI main
// thread through `loop` (timers are timer descriptors). Made when an editor is attached.
class Vst3PlugFrame final : public Vst3ComObject {
public:
    static Vst3PlugFrame* make(std::unique_ptr<Vst3EditorWindowTarget> target, MainLoop* loop) {
        return new Vst3PlugFrame(std::move(target), loop);
    }
    void* plug_frame() { return &frame_slot_; }
    void* run_loop() { return &run_loop_slot_; }
    // Ends every handler and timer registration (the view is going), releasing the handlers.
    void clear_run_loop();
    std::size_t registrations() const { return watches_.size(); }

private:
    struct Watch {
        void* handler;
        int fd;
        bool timer;
        std::uint64_t watch;
    };
    Vst3PlugFrame(std::unique_ptr<Vst3EditorWindowTarget> target, MainLoop* loop);
    ~Vst3PlugFrame() override;
    void* interface_for(const std::uint8_t* iid) override;
    static Vst3PlugFrame& of(void* self) { return *static_cast<Vst3PlugFrame*>(owner_of(self)); }
    static vst3_abi::tresult resize_view(void* self, void* view, vst3_abi::ViewRect* rect);
    static vst3_abi::tresult register_event_handler(void* self, void* handler, int fd);
    static vst3_abi::tresult unregister_event_handler(void* self, void* handler);
    static vst3_abi::tresult register_timer(void* self, void* handler, std::uint64_t ms);
    static vst3_abi::tresult unregister_timer(void* self, void* handler);
    vst3_abi::tresult add_watch(void* handler, int fd, bool timer);
    vst3_abi::tresult remove_watches(void* handler, bool timer);
    Slot frame_slot_;
    Slot run_loop_slot_;
    std::unique_ptr<Vst3EditorWindowTarget> target_;
    MainLoop* loop_;
    std::vector<Watch> watches_;
};

// The input parameter changes of one block: a pool of 64 queues made at creation, each holding at most one
// point at sample offset 0. Used by the processing node; real-time once made.
class Vst3ParameterChanges final : public Vst3ComObject {
public:
    static constexpr std::size_t POOL = 64;
    static Vst3ParameterChanges* make() { return new Vst3ParameterChanges(); }
    void* parameter_changes() { return &slot_; }
    // real-time: no queue in use.
    void reset() {
        for (std::size_t i = 0; i < used_; ++i) queues_[i].point = false;
        used_ = 0;
    }
    // real-time: fills the next free queue; false when the pool is full.
    bool add(std::uint32_t param_id, double value);
    std::size_t used() const { return used_; }

private:
    struct Queue {
        Slot slot;
        std::uint32_t id = 0;
        double value = 0.0;
        bool point = false;
    };
    Vst3ParameterChanges();
    void* interface_for(const std::uint8_t* iid) override;
    static Vst3ParameterChanges& of(void* self) { return *static_cast<Vst3ParameterChanges*>(owner_of(self)); }
    static Queue& queue_of(void* self) { return *reinterpret_cast<Queue*>(self); }
    static std::int32_t count(void* self);
    static void* data(void* self, std::int32_t index);
    static void* add_data(void*, const vst3_abi::ParamID*, std::int32_t*) { return nullptr; }
    static vst3_abi::tresult queue_query(void* self, const std::uint8_t* iid, void** obj);
    static vst3_abi::ParamID queue_id(void* self);
    static std::int32_t queue_points(void* self);
    static vst3_abi::tresult queue_point(void* self, std::int32_t index, std::int32_t* offset, double* value);
    static vst3_abi::tresult queue_add_point(void*, std::int32_t, double, std::int32_t*) {
        return vst3_abi::kNotImplemented;
    }
    Slot slot_;
    std::array<Queue, POOL> queues_;
    std::size_t used_ = 0;
};

}  // namespace tessel

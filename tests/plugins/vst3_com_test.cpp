// The host-side VST3 objects called through their interface tables, as a plug-in calls them: reference counts,
// interface queries, memory streams, host application, messages, attribute lists, plug frame and parameter
// changes, with the Linux result codes.
#include <gtest/gtest.h>

#include <cstring>

#include "plugins/vst3/vst3_com.h"

namespace tessel {
namespace {

using namespace vst3_abi;

// Drives the host's hand-built COM-style objects from the plug-in's side: each call fetches the
// function table from an interface pointer and passes that same pointer back as self. Tests create
// an object with make, which gives them one reference, and end with a matching release. The owning
// C++ object stays at hand to inspect state the interface does not show, such as the count or
// cursor. These two helpers only pick the table type for a raw pointer.
const IBStreamVtbl& stream_of(void* s) { return vtbl_of<IBStreamVtbl>(s); }
const IAttributeListVtbl& list_of(void* l) { return vtbl_of<IAttributeListVtbl>(l); }

TEST(Vst3ComTest, TheLinuxResultCodesAndInterfaceIdBytes) {
    EXPECT_EQ(kNoInterface, -1);
    EXPECT_EQ(kResultOk, 0);
    EXPECT_EQ(kResultFalse, 1);
    EXPECT_EQ(kInvalidArgument, 2);
    EXPECT_EQ(kNotImplemented, 3);
    // The registry form's digits in order, each 32-bit group big-endian.
    const std::uint8_t component[16] = {0xE8, 0x31, 0xFF, 0x31, 0xF2, 0xD5, 0x43, 0x01,
                                        0x92, 0x8E, 0xBB, 0xEE, 0x25, 0x69, 0x78, 0x02};
    EXPECT_EQ(std::memcmp(ICOMPONENT_IID.bytes, component, 16), 0);
}

TEST(Vst3ComTest, StreamReferencesAreSharedAcrossItsTwoInterfaces) {
    Vst3MemoryStream* s = Vst3MemoryStream::make();
    void* sizeable = nullptr;
    // A successful query adds a reference to the one count both interfaces share: 1 from make, 2
    // here, 3 after the query back. The releases below therefore return 2, 1 and 0, whichever
    // interface they go through.
    ASSERT_EQ(query(s->stream(), ISIZEABLE_STREAM_IID, &sizeable), kResultOk);
    EXPECT_EQ(sizeable, s->sizeable());
    EXPECT_EQ(s->ref_count(), 2);
    void* again = nullptr;
    ASSERT_EQ(query(sizeable, IBSTREAM_IID, &again), kResultOk);
    EXPECT_EQ(again, s->stream());
    // A recognisable non-null value shows whether a failed query writes to its output; null could
    // not tell.
    void* none = reinterpret_cast<void*>(0x1234);
    EXPECT_EQ(query(s->stream(), IMESSAGE_IID, &none), kNoInterface);
    EXPECT_EQ(none, reinterpret_cast<void*>(0x1234));  // left as it was
    EXPECT_EQ(release(again), 2u);
    EXPECT_EQ(release(sizeable), 1u);
    EXPECT_EQ(release(s->stream()), 0u);  // destroyed once, here
}

TEST(Vst3ComTest, StreamReadWriteSeekAndSize) {
    Vst3MemoryStream* s = Vst3MemoryStream::make();
    void* st = s->stream();
    std::uint8_t four[4] = {1, 2, 3, 4};
    std::int32_t done = -1;
    ASSERT_EQ(stream_of(st).write(st, four, 4, &done), kResultOk);
    EXPECT_EQ(done, 4);
    std::int64_t at = -1;
    // Seeking past the 4 stored bytes is allowed and does not grow the stream. The next write
    // does: two bytes at 10 make the size 12, and the gap from 4 to 9 is filled with zeros.
    ASSERT_EQ(stream_of(st).seek(st, 10, kIBSeekSet, &at), kResultOk);
    EXPECT_EQ(at, 10);
    std::uint8_t two[2] = {9, 9};
    ASSERT_EQ(stream_of(st).write(st, two, 2, nullptr), kResultOk);
    ASSERT_EQ(s->bytes().size(), 12u);
    for (std::size_t i = 4; i < 10; ++i) EXPECT_EQ(s->bytes()[i], 0) << i;

    // A read past the end reads nothing and leaves the cursor at the size.
    ASSERT_EQ(stream_of(st).seek(st, 20, kIBSeekSet, nullptr), kResultOk);
    std::uint8_t buffer[8];
    done = -1;
    // Reaching the end is not an error: the result is still kResultOk, and only the count of 0
    // tells the caller. The cursor is pulled back from 20 to 12.
    ASSERT_EQ(stream_of(st).read(st, buffer, 8, &done), kResultOk);
    EXPECT_EQ(done, 0);
    EXPECT_EQ(s->cursor(), 12);

    // Unknown modes and negative targets are refused with the cursor left alone.
    for (auto [pos, mode] : {std::pair<std::int64_t, std::int32_t>{0, 3}, {-13, kIBSeekCur}, {-1, kIBSeekSet}}) {
        // From the cursor at 12, a step of -13 would land on -1, so the relative case fails just
        // like the absolute -1.
        SCOPED_TRACE(std::to_string(pos) + " mode " + std::to_string(mode));
        EXPECT_EQ(stream_of(st).seek(st, pos, mode, nullptr), kInvalidArgument);
        EXPECT_EQ(s->cursor(), 12);
    }
    // Counted from the end, 12 - 2 = 10; the cursor stays there for the resize check below.
    ASSERT_EQ(stream_of(st).seek(st, -2, kIBSeekEnd, &at), kResultOk);
    EXPECT_EQ(at, 10);
    EXPECT_EQ(stream_of(st).read(st, nullptr, 1, nullptr), kInvalidArgument);
    EXPECT_EQ(stream_of(st).write(st, buffer, -1, nullptr), kInvalidArgument);

    void* sz = s->sizeable();
    const auto& sv = vtbl_of<ISizeableStreamVtbl>(sz);
    std::int64_t size = 0;
    ASSERT_EQ(sv.getStreamSize(sz, &size), kResultOk);
    EXPECT_EQ(size, 12);
    // Shrinking cuts the bytes but not the cursor, which is now beyond the end at 10 of 3.
    ASSERT_EQ(sv.setStreamSize(sz, 3), kResultOk);
    EXPECT_EQ(s->bytes().size(), 3u);
    EXPECT_EQ(s->cursor(), 10);  // not moved
    EXPECT_EQ(sv.setStreamSize(sz, -1), kInvalidArgument);
    s->release();
}

TEST(Vst3ComTest, HostApplicationNamesItselfAndMakesMessagesAndLists) {
    Vst3HostApplication* host = Vst3HostApplication::make();
    void* app = host->host_application();
    const auto& h = vtbl_of<IHostApplicationVtbl>(app);
    TChar name[128];
    // Filling the buffer first proves that getName clears all 128 units and not just the one after
    // the 11-character name.
    std::fill_n(name, 128, u'x');
    ASSERT_EQ(h.getName(app, name), kResultOk);
    EXPECT_EQ(std::u16string(name), u"Qova Tessel");
    for (int i = 11; i < 128; ++i) EXPECT_EQ(name[i], 0) << i;
    EXPECT_EQ(h.getName(app, nullptr), kInvalidArgument);

    void* other = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(query(app, IMESSAGE_IID, &other), kNoInterface);
    EXPECT_EQ(other, reinterpret_cast<void*>(0x1));
    void* unknown = nullptr;
    ASSERT_EQ(query(app, FUNKNOWN_IID, &unknown), kResultOk);
    EXPECT_EQ(host->ref_count(), 2);
    release(unknown);

    // The class id alone decides; the interface id is never read.
    void* made = nullptr;
    // The interface id passed here names an attribute list, yet a message comes back.
    ASSERT_EQ(h.createInstance(app, IMESSAGE_IID.bytes, IATTRIBUTE_LIST_IID.bytes, &made), kResultOk);
    const auto& m = vtbl_of<IMessageVtbl>(made);
    EXPECT_STREQ(m.getMessageID(made), "");
    // Repeated calls return the same list, and the test never releases it: the pointer is borrowed
    // from the message and must not be used after it is released.
    void* list = m.getAttributes(made);
    EXPECT_EQ(list, m.getAttributes(made));
    m.setMessageID(made, "hello");
    EXPECT_STREQ(m.getMessageID(made), "hello");
    // A null id clears the stored one, and the getter then returns an empty string, not null.
    m.setMessageID(made, nullptr);
    EXPECT_STREQ(m.getMessageID(made), "");
    release(made);

    for (const Tuid* cid : {&IHOST_APPLICATION_IID, &FUNKNOWN_IID}) {
        // Unlike a failed query, a failed createInstance for an unknown class overwrites the
        // output with null.
        void* out = reinterpret_cast<void*>(0x1);
        EXPECT_EQ(h.createInstance(app, cid->bytes, IMESSAGE_IID.bytes, &out), kNotImplemented);
        EXPECT_EQ(out, nullptr);
    }
    EXPECT_EQ(h.createInstance(app, nullptr, IMESSAGE_IID.bytes, &made), kInvalidArgument);
    ASSERT_EQ(h.createInstance(app, IATTRIBUTE_LIST_IID.bytes, nullptr, &made), kResultOk);
    release(made);
    host->release();
}

TEST(Vst3ComTest, AttributeListKindsAndStringCapacity) {
    Vst3AttributeList* owner = Vst3AttributeList::make();
    void* l = owner->attribute_list();
    const auto& a = list_of(l);
    std::int64_t i = 0;
    double f = 0;
    // A missing key gives kResultFalse, while a null output is an invalid argument even though the
    // key is missing too.
    EXPECT_EQ(a.getInt(l, "x", &i), kResultFalse);
    EXPECT_EQ(a.getInt(l, "x", nullptr), kInvalidArgument);
    ASSERT_EQ(a.setInt(l, "x", 7), kResultOk);
    EXPECT_EQ(a.getFloat(l, "x", &f), kResultFalse);
    // One key holds one value of one kind: storing a float replaces the integer, so getInt stops
    // finding it and the size counts x once.
    ASSERT_EQ(a.setFloat(l, "x", 2.5), kResultOk);
    EXPECT_EQ(a.getInt(l, "x", &i), kResultFalse);
    ASSERT_EQ(a.getFloat(l, "x", &f), kResultOk);
    EXPECT_EQ(f, 2.5);
    ASSERT_EQ(a.setInt(l, "X", 1), kResultOk);  // case matters
    EXPECT_EQ(owner->size(), 2u);
    EXPECT_EQ(a.setInt(l, nullptr, 1), kInvalidArgument);

    ASSERT_EQ(a.setString(l, "s", u"0123456789"), kResultOk);
    struct Case {
        std::uint32_t bytes;
        std::u16string expected;
    };
    // Capacity is in bytes, two per unit, with one unit kept for the terminator. Ten bytes are 5
    // units, so 4 characters fit; nine round down to 4 units and 3 characters; two leave room for
    // the terminator alone.
    for (const Case& c : {Case{10, u"0123"}, Case{9, u"012"}, Case{2, u""}, Case{40, u"0123456789"}}) {
        SCOPED_TRACE(c.bytes);
        TChar out[20];
        std::fill_n(out, 20, u'#');
        ASSERT_EQ(a.getString(l, "s", out, c.bytes), kResultOk);
        EXPECT_EQ(std::u16string(out), c.expected);
    }
    TChar untouched[2] = {u'#', u'#'};
    EXPECT_EQ(a.getString(l, "s", untouched, 1), kResultOk);
    EXPECT_EQ(untouched[0], u'#');  // no room for the zero unit: nothing written

    const std::uint8_t bytes[3] = {1, 2, 3};
    ASSERT_EQ(a.setBinary(l, "b", bytes, 3), kResultOk);
    const void* data = nullptr;
    std::uint32_t size = 0;
    ASSERT_EQ(a.getBinary(l, "b", &data, &size), kResultOk);
    ASSERT_EQ(size, 3u);
    EXPECT_EQ(std::memcmp(data, bytes, 3), 0);
    // An empty binary is still an entry: reading it succeeds with size 0, unlike a missing key.
    ASSERT_EQ(a.setBinary(l, "e", bytes, 0), kResultOk);
    ASSERT_EQ(a.getBinary(l, "e", &data, &size), kResultOk);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(a.getBinary(l, "b", nullptr, &size), kInvalidArgument);
    // Asking for a string where a binary is stored counts as not found.
    EXPECT_EQ(a.getString(l, "b", untouched, 4), kResultFalse);
    owner->release();
}

// The frame takes ownership of its target, so the sizes go to a vector owned by the test, which
// must outlive the frame.
struct RecordingTarget final : Vst3EditorWindowTarget {
    std::vector<std::pair<std::uint32_t, std::uint32_t>>* sizes;
    explicit RecordingTarget(std::vector<std::pair<std::uint32_t, std::uint32_t>>* s) : sizes(s) {}
    void resize(std::uint32_t w, std::uint32_t h) override { sizes->emplace_back(w, h); }
};

// A view that only answers onSize.
struct FakeView {
    // Must stay the first member: an interface pointer is read as the address of a table pointer.
    const IPlugViewVtbl* vtbl;
    int on_size_calls = 0;
};

TEST(Vst3ComTest, PlugFrameResizesTheWindowThenAsksTheView) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;
    Vst3PlugFrame* frame = Vst3PlugFrame::make(std::make_unique<RecordingTarget>(&sizes), nullptr);
    // The other entries are null, so the frame may call nothing but onSize on this view.
    static IPlugViewVtbl view_vtbl{};
    view_vtbl.onSize = [](void* self, ViewRect*) -> tresult {
        ++static_cast<FakeView*>(self)->on_size_calls;
        return kResultFalse;
    };
    FakeView view{&view_vtbl};
    void* f = frame->plug_frame();
    // Left and right are both 10, so the width of 0 is raised to 1; the height is 300 - 10 = 290.
    // That is the first recorded size.
    ViewRect zero_width{10, 10, 10, 300};
    EXPECT_EQ(vtbl_of<IPlugFrameVtbl>(f).resizeView(f, &view, &zero_width), kResultFalse);  // the view's answer
    ViewRect normal{0, 0, 640, 480};
    EXPECT_EQ(vtbl_of<IPlugFrameVtbl>(f).resizeView(f, &view, &normal), kResultFalse);
    // A null view is refused before the window is touched, which is why only two sizes are
    // recorded.
    EXPECT_EQ(vtbl_of<IPlugFrameVtbl>(f).resizeView(f, nullptr, &normal), kInvalidArgument);
    EXPECT_EQ(sizes, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1, 290}, {640, 480}}));
    EXPECT_EQ(view.on_size_calls, 2);
    // Without a loop the frame offers no run loop.
    void* run_loop = nullptr;
    EXPECT_EQ(query(f, IRUN_LOOP_IID, &run_loop), kNoInterface);
    frame->release();
}

TEST(Vst3ComTest, ParameterChangesOfferOnlyWhatWasAddedThisBlock) {
    Vst3ParameterChanges* changes = Vst3ParameterChanges::make();
    void* pc = changes->parameter_changes();
    const auto& v = vtbl_of<IParameterChangesVtbl>(pc);
    ASSERT_TRUE(changes->add(3, 0.25));
    // Each add takes its own queue with a single point, even for a repeated id, so index 1 below
    // holds 0.75 and index 0 keeps 0.25.
    ASSERT_TRUE(changes->add(3, 0.75));  // not merged
    EXPECT_EQ(v.getParameterCount(pc), 2);
    EXPECT_EQ(v.getParameterData(pc, 2), nullptr);
    EXPECT_EQ(v.getParameterData(pc, -1), nullptr);
    std::uint32_t id = 9;
    std::int32_t index = 0;
    // The plug-in side may only read: adding a queue here returns null, and adding a point further
    // down is not implemented.
    EXPECT_EQ(v.addParameterData(pc, &id, &index), nullptr);
    void* q = v.getParameterData(pc, 1);
    ASSERT_NE(q, nullptr);
    const auto& qv = vtbl_of<IParamValueQueueVtbl>(q);
    EXPECT_EQ(qv.getParameterId(q), 3u);
    EXPECT_EQ(qv.getPointCount(q), 1);
    std::int32_t offset = -1;
    double value = 0;
    ASSERT_EQ(qv.getPoint(q, 0, &offset, &value), kResultOk);
    EXPECT_EQ(offset, 0);
    EXPECT_EQ(value, 0.75);
    EXPECT_EQ(qv.getPoint(q, 1, &offset, &value), kInvalidArgument);
    EXPECT_EQ(qv.addPoint(q, 0, 1.0, &index), kNotImplemented);
    void* same = nullptr;
    ASSERT_EQ(query(q, IPARAM_VALUE_QUEUE_IID, &same), kResultOk);
    EXPECT_EQ(same, q);
    release(same);
    // Two changes are already in, so 62 more fill the pool of 64 and the next add is refused.
    for (int i = 0; i < 62; ++i) ASSERT_TRUE(changes->add(1, 0.0));
    EXPECT_FALSE(changes->add(1, 0.0));  // the pool holds 64
    // Resetting empties the queues without destroying them: q, fetched before the reset, can still
    // be called and now reports no points.
    changes->reset();
    EXPECT_EQ(v.getParameterCount(pc), 0);
    EXPECT_EQ(qv.getPointCount(q), 0);
    EXPECT_EQ(qv.getPoint(q, 0, &offset, &value), kInvalidArgument);
    changes->release();
}

}  // namespace
}  // namespace tessel

#include "foundation/GlibPtr.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <utility>

namespace nimbo {
namespace {

guint RefCount(gpointer object) {
    return g_atomic_int_get(&G_OBJECT(object)->ref_count);
}

// Adopt keeps the reference it is given, Ref and copies take one each, moves take none; the
// object goes with the last owner.
TEST(GlibPtrTest, ObjectOwnersCountReferences) {
    GObject* raw = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
    gpointer watch = raw;
    g_object_add_weak_pointer(raw, &watch);
    {
        auto adopted = GObjectPtr<GObject>::Adopt(raw);
        EXPECT_EQ(RefCount(raw), 1u);
        auto second = GObjectPtr<GObject>::Ref(raw);
        GObjectPtr<GObject> copy = second;
        EXPECT_EQ(RefCount(raw), 3u);
        GObjectPtr<GObject> moved = std::move(copy);
        EXPECT_FALSE(copy);
        EXPECT_EQ(RefCount(raw), 3u);
        moved = adopted;  // the same object again: the count stays
        EXPECT_EQ(RefCount(raw), 3u);
        second.reset();
        moved.reset();
        EXPECT_EQ(RefCount(raw), 1u);
        GObject* handed = adopted.release();
        EXPECT_FALSE(adopted);
        adopted = GObjectPtr<GObject>::Adopt(handed);
        EXPECT_NE(watch, nullptr);
    }
    EXPECT_EQ(watch, nullptr);

    EXPECT_FALSE(GObjectPtr<GObject>::Ref(nullptr));
    EXPECT_FALSE(GObjectPtr<GObject>::RefSink(nullptr));
}

TEST(GlibPtrTest, RefSinkTakesOverAFloatingReference) {
    auto* floating = G_INITIALLY_UNOWNED(g_object_new(G_TYPE_INITIALLY_UNOWNED, nullptr));
    ASSERT_TRUE(g_object_is_floating(floating));
    gpointer watch = floating;
    g_object_add_weak_pointer(G_OBJECT(floating), &watch);
    {
        auto owner = GObjectPtr<GInitiallyUnowned>::RefSink(floating);
        EXPECT_FALSE(g_object_is_floating(floating));
        EXPECT_EQ(RefCount(floating), 1u);
        // Not floating any more: a second RefSink takes a reference of its own.
        auto other = GObjectPtr<GInitiallyUnowned>::RefSink(floating);
        EXPECT_EQ(RefCount(floating), 2u);
    }
    EXPECT_EQ(watch, nullptr);
}

// OutPtr empties the owner before the call and adopts what the call stored once the
// statement ends; a call that stores nothing leaves the owner empty.
TEST(GlibPtrTest, OutPtrFillsOwnersFromOutParameters) {
    GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "an earlier one"));
    GCharPtr contents(g_strdup("stale"));
    EXPECT_FALSE(g_file_get_contents("/nonexistent/nimbo-file", OutPtr(contents), nullptr, OutPtr(error)));
    ASSERT_TRUE(error);
    EXPECT_TRUE(g_error_matches(error.get(), G_FILE_ERROR, G_FILE_ERROR_NOENT));
    EXPECT_FALSE(contents);

    GStrvPtr argv;
    ASSERT_TRUE(g_shell_parse_argv("one 'two three'", nullptr, OutPtr(argv), OutPtr(error)));
    EXPECT_FALSE(error);
    ASSERT_TRUE(argv);
    EXPECT_STREQ(argv.get()[1], "two three");

    auto stream = GObjectPtr<GInputStream>::Adopt(g_memory_input_stream_new());
    GObjectPtr<GInputStream> filled = stream;
    [](GInputStream** out) { *out = G_INPUT_STREAM(g_memory_input_stream_new()); }(OutPtr(filled));
    EXPECT_NE(filled.get(), stream.get());
    EXPECT_EQ(RefCount(stream.get()), 1u);  // the copy's reference went before the call
    EXPECT_EQ(RefCount(filled.get()), 1u);  // adopted, not referenced again
}

}  // namespace
}  // namespace nimbo

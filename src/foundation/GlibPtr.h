#pragma once

// Owners for what GLib and GObject hand out: each releases exactly the reference or block it
// holds, once, when it goes. Widgets that a container owns are never wrapped; only references
// the code really owns are.

#include <glib-object.h>
#include <glib.h>

#include <cstddef>
#include <memory>
#include <utility>

namespace nimbo {

// A deleter that calls a C release function; CPtr<T, Free> is the unique_ptr using it, for the
// odd type that has its own unref (pango font metrics, WebKit user scripts, ...).
template <auto Free>
struct FreeWith {
    template <typename T>
    void operator()(T* p) const {
        Free(p);
    }
};
template <typename T, auto Free>
using CPtr = std::unique_ptr<T, FreeWith<Free>>;

// g_free'd memory: strings from GLib, GTK and GIO marked "free with g_free".
using GCharPtr = CPtr<char, g_free>;
template <typename T>
using GMallocPtr = CPtr<T, g_free>;
using GStrvPtr = CPtr<char*, g_strfreev>;  // a NULL-terminated array of g_free'd strings

using GErrorPtr = CPtr<GError, g_error_free>;
using GBytesPtr = CPtr<GBytes, g_bytes_unref>;
using GVariantPtr = CPtr<GVariant, g_variant_unref>;  // adopt only full (not floating) references
using GKeyFilePtr = CPtr<GKeyFile, g_key_file_unref>;
using GHashTablePtr = CPtr<GHashTable, g_hash_table_unref>;
using GSourcePtr = CPtr<GSource, g_source_unref>;  // unref only: destroy the source yourself
using GMainContextPtr = CPtr<GMainContext, g_main_context_unref>;

// Lists: the plain forms free only the links (the elements are borrowed, as with
// gtk_container_get_children); the object forms also unref every element.
using GListPtr = CPtr<GList, g_list_free>;
using GSListPtr = CPtr<GSList, g_slist_free>;
namespace glib_detail {
inline void FreeObjectList(GList* list) {
    g_list_free_full(list, g_object_unref);
}
inline void FreeObjectSList(GSList* list) {
    g_slist_free_full(list, g_object_unref);
}
}  // namespace glib_detail
using GObjectListPtr = CPtr<GList, glib_detail::FreeObjectList>;
using GObjectSListPtr = CPtr<GSList, glib_detail::FreeObjectSList>;

// One strong reference to a GObject (or anything derived from one: GdkPixbuf, GtkCssProvider,
// GtkBuilder, GInputStream, ...). Copying takes another reference; moving hands this one on.
//   Adopt(p)   takes over the full reference p carries ("transfer full", a _new() result);
//   Ref(p)     takes a new reference of its own ("transfer none": p stays the caller's);
//   RefSink(p) sinks a floating reference, or takes a new one when p is not floating.
// A null pointer makes an empty owner in every case.
template <typename T>
class GObjectPtr {
public:
    GObjectPtr() = default;
    GObjectPtr(std::nullptr_t) {}
    ~GObjectPtr() { reset(); }

    static GObjectPtr Adopt(T* p) { return GObjectPtr(p); }
    static GObjectPtr Ref(T* p) { return GObjectPtr(p ? static_cast<T*>(g_object_ref(p)) : nullptr); }
    static GObjectPtr RefSink(T* p) {
        return GObjectPtr(p ? static_cast<T*>(g_object_ref_sink(p)) : nullptr);
    }

    GObjectPtr(const GObjectPtr& other) : p_(other.p_) {
        if (p_)
            g_object_ref(p_);
    }
    GObjectPtr(GObjectPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    GObjectPtr& operator=(GObjectPtr other) noexcept {
        std::swap(p_, other.p_);
        return *this;
    }

    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

    // Gives the reference back to the caller, who now owes its unref.
    T* release() { return std::exchange(p_, nullptr); }
    // Drops the reference held, if any. The object goes only after the owner is already empty,
    // so a dispose that reaches back into this owner finds it cleared.
    void reset() {
        if (T* old = std::exchange(p_, nullptr))
            g_object_unref(old);
    }

    friend bool operator==(const GObjectPtr& a, const GObjectPtr& b) { return a.p_ == b.p_; }
    friend bool operator==(const GObjectPtr& a, std::nullptr_t) { return a.p_ == nullptr; }

private:
    explicit GObjectPtr(T* p) : p_(p) {}
    T* p_ = nullptr;
};

// The out-parameter of a C call, filled straight into an owner: f(..., OutPtr(error)) for a
// GError**, OutPtr(text) for a gchar**. The owner is emptied first, and whatever the call
// stored is adopted only when the full expression ends: test the owner in a statement after
// the call, never in the same condition (`if (f(OutPtr(p)) && p)` sees p still empty).
template <typename Owner>
class OutPtrT {
public:
    using Pointer = decltype(std::declval<Owner&>().get());
    explicit OutPtrT(Owner& owner) : owner_(owner) { owner_.reset(); }
    OutPtrT(const OutPtrT&) = delete;
    OutPtrT& operator=(const OutPtrT&) = delete;
    ~OutPtrT() { Adopt(owner_, raw_); }
    operator Pointer*() { return &raw_; }

private:
    template <typename T, typename D>
    static void Adopt(std::unique_ptr<T, D>& owner, Pointer raw) {
        owner.reset(raw);
    }
    template <typename T>
    static void Adopt(GObjectPtr<T>& owner, Pointer raw) {
        owner = GObjectPtr<T>::Adopt(raw);
    }

    Owner& owner_;
    Pointer raw_ = nullptr;
};
template <typename Owner>
OutPtrT<Owner> OutPtr(Owner& owner) {
    return OutPtrT<Owner>(owner);
}

}  // namespace nimbo

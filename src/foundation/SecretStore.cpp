#include "foundation/SecretStore.h"

#include <gio/gio.h>
#include <libsecret/secret.h>
#include <nettle/sha2.h>
#include <string.h>

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/GlibPtr.h"

namespace nimbo {
namespace {

// After the time limit an operation is cancelled; this is how long it may take to report it.
constexpr int kCancelGraceMs = 1000;

const SecretSchema& Schema() {
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = SecretStore::kSchemaName;
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0].name = "name";
        s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        return s;
    }();
    return schema;
}

// Full references only: what a _finish or _new call hands over.
template <typename T>
using ObjectPtr = CPtr<T, g_object_unref>;
using AttributesPtr = GHashTablePtr;
using SecretValuePtr = CPtr<SecretValue, secret_value_unref>;
// Errors are only ever dropped (GErrorPtr, filled through OutPtr): their messages may quote
// what was sent.

// Makes our private context the thread's default, so that every callback of the calls
// started meanwhile is dispatched there and nowhere else.
class ContextScope {
public:
    explicit ContextScope(GMainContext* context) : context_(context) {
        g_main_context_push_thread_default(context_);
    }
    ~ContextScope() { g_main_context_pop_thread_default(context_); }
    ContextScope(const ContextScope&) = delete;
    ContextScope& operator=(const ContextScope&) = delete;

private:
    GMainContext* context_;
};

// The completion of one asynchronous call. It lives on the heap: when a call ignores its
// cancellation, the late callback finds it marked abandoned and frees it.
struct Pending {
    GAsyncResult* result = nullptr;
    bool abandoned = false;
};

void OnReady(GObject*, GAsyncResult* result, gpointer data) {
    auto* pending = static_cast<Pending*>(data);
    if (pending->abandoned) {
        delete pending;
        return;
    }
    pending->result = G_ASYNC_RESULT(g_object_ref(result));
}

gboolean OnDeadline(gpointer cancellable) {
    g_cancellable_cancel(G_CANCELLABLE(cancellable));
    return G_SOURCE_REMOVE;
}

gboolean OnGiveUp(gpointer flag) {
    *static_cast<bool*>(flag) = true;
    return G_SOURCE_REMOVE;
}

GSource* AttachTimeout(GMainContext* context, int ms, GSourceFunc callback, gpointer data) {
    GSource* source = g_timeout_source_new(static_cast<guint>(ms > 0 ? ms : 0));
    g_source_set_callback(source, callback, data, nullptr);
    g_source_attach(source, context);
    return source;
}

void DestroySource(GSource* source) {
    g_source_destroy(source);
    g_source_unref(source);
}

// Where a call in progress can be ended from another thread.
class CancelSlot {
public:
    // From the calling thread, around one call.
    void Enter(GCancellable* cancellable) {
        std::lock_guard lock(mutex_);
        current_ = cancellable;
        if (stopped_)
            g_cancellable_cancel(cancellable);
    }
    void Leave() {
        std::lock_guard lock(mutex_);
        current_ = nullptr;
    }
    // From any thread. Stopped, every later call that waits for the user is ended at once too.
    void Cancel() {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        if (current_)
            g_cancellable_cancel(current_);
    }
    void Resume() {
        std::lock_guard lock(mutex_);
        stopped_ = false;
    }
    bool Stopped() {
        std::lock_guard lock(mutex_);
        return stopped_;
    }

private:
    std::mutex mutex_;
    GCancellable* current_ = nullptr;
    bool stopped_ = false;
};

// Starts one asynchronous call on the current context and runs that context until the call
// completes. Past the time limit, or when the slot is cancelled (from any thread: the call
// then reports its cancellation to this context), the call is cancelled.
// Returns its result, or null when it never reported.
template <typename Start>
ObjectPtr<GAsyncResult> Await(GMainContext* context, int timeoutMs, CancelSlot& slot, Start start) {
    ObjectPtr<GCancellable> cancellable(g_cancellable_new());
    auto* pending = new Pending;
    bool giveUp = false;
    slot.Enter(cancellable.get());
    start(cancellable.get(), &OnReady, static_cast<gpointer>(pending));
    GSource* deadline = AttachTimeout(context, timeoutMs, &OnDeadline, cancellable.get());
    GSource* grace = AttachTimeout(context, timeoutMs + kCancelGraceMs, &OnGiveUp, &giveUp);
    while (!pending->result && !giveUp)
        g_main_context_iteration(context, TRUE);
    DestroySource(deadline);
    DestroySource(grace);
    slot.Leave();
    if (!pending->result) {
        pending->abandoned = true;
        return nullptr;
    }
    ObjectPtr<GAsyncResult> result(pending->result);
    delete pending;
    return result;
}

// UTF-8 copy of a secret that is wiped when it goes away.
class SecretText {
public:
    explicit SecretText(const char16_t* text) : text_(3 * static_cast<size_t>(TextLength(text)) + 1, '\0') {
        int written = 0;
        Utf16ToUtf8(text, text_.data(), static_cast<int>(text_.size()), &written);
        length_ = static_cast<size_t>(written);
    }
    ~SecretText() { explicit_bzero(text_.data(), text_.size()); }
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;
    const char* Data() const { return text_.data(); }
    size_t Length() const { return length_; }

private:
    std::string text_;
    size_t length_ = 0;
};

// What this process last saw in the service for a name: a digest of the value it found or
// stored, or that its removal went through. Writing what is already there is skipped, so saving unchanged
// settings never touches the keyring (nor brings up the unlock prompt of a locked one).
struct KnownSecret {
    bool present = false;
    std::array<uint8_t, SHA256_DIGEST_SIZE> digest{};
};

std::array<uint8_t, SHA256_DIGEST_SIZE> DigestOf(const SecretText& text) {
    std::array<uint8_t, SHA256_DIGEST_SIZE> digest{};
    sha256_ctx context;
    sha256_init(&context);
    sha256_update(&context, text.Length(), reinterpret_cast<const uint8_t*>(text.Data()));
    sha256_digest(&context, digest.size(), digest.data());
    return digest;
}

// The service proxy on a connection of our own rather than the process's shared session
// connection: ours never ends the program when the bus goes away, and dropping it really
// disconnects, so a re-check connects afresh. The stock proxy's constructor binds itself to
// the session bus type, which would make GDBusProxy ignore the connection we pass; this
// subtype undoes just that while the object is still being constructed.
GObject* ConstructServiceOnConnection(GType type, guint count, GObjectConstructParam* properties) {
    auto* parent = G_OBJECT_CLASS(g_type_class_peek(SECRET_TYPE_SERVICE));
    GObject* object = parent->constructor(type, count, properties);
    g_object_set(object, "g-bus-type", G_BUS_TYPE_NONE, nullptr);
    return object;
}

void InitServiceOnConnectionClass(gpointer klass, gpointer) {
    G_OBJECT_CLASS(klass)->constructor = &ConstructServiceOnConnection;
}

GType ServiceOnConnectionType() {
    static const GType type = g_type_register_static_simple(
        SECRET_TYPE_SERVICE, "NimboSecretServiceOnConnection", sizeof(SecretServiceClass),
        &InitServiceOnConnectionClass, sizeof(SecretService), nullptr, static_cast<GTypeFlags>(0));
    return type;
}

}  // namespace

struct SecretStore::Impl {
    int answerTimeoutMs;
    int callTimeoutMs;
    GMainContext* context = g_main_context_new();
    GDBusConnection* connection = nullptr;
    SecretService* service = nullptr;
    int answer = -1;  // not asked yet
    std::map<std::u16string, KnownSecret> known;
    std::mutex callLock;  // one call at a time, whatever the thread
    CancelSlot slot;

    Impl(int answerMs, int callMs) : answerTimeoutMs(answerMs), callTimeoutMs(callMs) {}
    ~Impl() {
        Drop();
        g_main_context_unref(context);
    }

    void Drop() {
        known.clear();  // another service may hold other values
        ContextScope scope(context);
        if (service)
            g_object_unref(service);
        service = nullptr;
        if (connection) {
            g_dbus_connection_close(connection, nullptr, nullptr, nullptr);
            g_object_unref(connection);
        }
        connection = nullptr;
        // Let anything still queued for the old connection run down and release it.
        for (int i = 0; i < 100 && g_main_context_iteration(context, FALSE); ++i) {
        }
        answer = -1;
    }

    int Ask() {
        ContextScope scope(context);
        GErrorPtr error;
        // Read from the environment each time, so a re-check follows a changed session.
        GCharPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, OutPtr(error)));
        if (!address)
            return 0;
        auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                       G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
        ObjectPtr<GAsyncResult> result = Await(
            context, answerTimeoutMs, slot,
            [&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
                g_dbus_connection_new_for_address(address.get(), flags, nullptr, cancellable, done, data);
            });
        address.reset();
        if (!result)
            return 0;
        connection = g_dbus_connection_new_for_address_finish(result.get(), OutPtr(error));
        if (!connection)
            return 0;
        g_dbus_connection_set_exit_on_close(connection, FALSE);

        // Opening a transfer session needs the service itself to answer, not just the bus.
        result = Await(context, answerTimeoutMs, slot,
                       [&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
                           g_async_initable_new_async(ServiceOnConnectionType(), G_PRIORITY_DEFAULT,
                                                      cancellable, done, data, "flags",
                                                      SECRET_SERVICE_OPEN_SESSION, "g-connection", connection,
                                                      "g-default-timeout", callTimeoutMs, nullptr);
                       });
        if (!result)
            return 0;
        ObjectPtr<GObject> source(g_async_result_get_source_object(result.get()));
        GObject* object =
            g_async_initable_new_finish(G_ASYNC_INITABLE(source.get()), result.get(), OutPtr(error));
        if (!object)
            return 0;
        service = SECRET_SERVICE(object);
        return 1;
    }

    bool Ready() {
        if (answer == 1 && g_dbus_connection_is_closed(connection)) {
            Drop();
            answer = 0;  // the bus went away; only a re-check looks for a new one
        }
        if (answer < 0) {
            int found = Ask();
            if (!found)
                Drop();
            // An ask that was cancelled proves nothing: the next call asks again.
            answer = found || !slot.Stopped() ? found : -1;
        }
        return answer == 1;
    }

    // The default keyring when it takes an item without asking the user anything: it
    // exists (making one asks for its password) and is unlocked (unlocking asks too).
    ObjectPtr<SecretCollection> OpenDefaultCollection() {
        ObjectPtr<GAsyncResult> result =
            Await(context, answerTimeoutMs, slot,
                  [&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
                      secret_collection_for_alias(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE,
                                                  cancellable, done, data);
                  });
        if (!result)
            return nullptr;
        GErrorPtr error;
        ObjectPtr<SecretCollection> collection(
            secret_collection_for_alias_finish(result.get(), OutPtr(error)));
        if (!collection || secret_collection_get_locked(collection.get()))
            return nullptr;
        return collection;
    }

    AttributesPtr Attributes(const char16_t* name) {
        std::string text = WideString(name).Utf8();
        if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
            return nullptr;
        return AttributesPtr(secret_attributes_build(&Schema(), "name", text.c_str(), nullptr));
    }
};

SecretStore::SecretStore(int answerTimeoutMs, int callTimeoutMs)
    : impl_(std::make_unique<Impl>(answerTimeoutMs, callTimeoutMs)) {}

SecretStore::~SecretStore() = default;

int SecretStore::Available() {
    std::lock_guard lock(impl_->callLock);
    return impl_->Ready() ? 1 : 0;
}

int SecretStore::Recheck() {
    std::lock_guard lock(impl_->callLock);
    impl_->Drop();
    return impl_->Ready() ? 1 : 0;
}

void SecretStore::Forget() {
    std::lock_guard lock(impl_->callLock);
    impl_->slot.Resume();
    impl_->Drop();
}

void SecretStore::CancelCalls() {
    impl_->slot.Cancel();
}

int SecretStore::Store(const char16_t* name, const char16_t* value) {
    std::lock_guard lock(impl_->callLock);
    if (!name || !*name || !value || !impl_->Ready())
        return 0;
    AttributesPtr attributes = impl_->Attributes(name);
    if (!attributes)
        return 0;
    SecretValuePtr secret;
    std::array<uint8_t, SHA256_DIGEST_SIZE> digest;
    {
        SecretText text(value);
        digest = DigestOf(text);
        auto seen = impl_->known.find(name);
        if (seen != impl_->known.end() && seen->second.present && seen->second.digest == digest)
            return 1;  // the service holds this value already
        secret.reset(secret_value_new(text.Data(), static_cast<gssize>(text.Length()), "text/plain"));
    }
    std::string label = "Nimbo RSS Reader: " + WideString(name).Utf8();

    ContextScope scope(impl_->context);
    // Storing into a keyring that first has to be made or unlocked would wait on a prompt
    // (at exit, with nobody there to answer it): such a secret is not taken.
    ObjectPtr<SecretCollection> collection = impl_->OpenDefaultCollection();
    if (!collection)
        return 0;
    impl_->known.erase(name);  // unknown until the service says
    const char* collectionPath = g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection.get()));
    ObjectPtr<GAsyncResult> result =
        Await(impl_->context, impl_->answerTimeoutMs, impl_->slot,
              [&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
                  secret_service_store(impl_->service, &Schema(), attributes.get(), collectionPath,
                                       label.c_str(), secret.get(), cancellable, done, data);
              });
    if (!result)
        return 0;
    GErrorPtr error;
    if (!secret_service_store_finish(impl_->service, result.get(), OutPtr(error)))
        return 0;
    impl_->known[name] = KnownSecret{true, digest};
    return 1;
}

int SecretStore::Lookup(const char16_t* name, WideString& out) {
    std::lock_guard lock(impl_->callLock);
    if (!name || !*name || impl_->slot.Stopped() || !impl_->Ready())
        return 0;
    AttributesPtr attributes = impl_->Attributes(name);
    if (!attributes)
        return 0;

    ContextScope scope(impl_->context);
    ObjectPtr<GAsyncResult> result =
        Await(impl_->context, impl_->callTimeoutMs, impl_->slot,
              [&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
                  secret_service_lookup(impl_->service, &Schema(), attributes.get(), cancellable, done, data);
              });
    if (!result)
        return 0;
    GErrorPtr error;
    SecretValuePtr secret(secret_service_lookup_finish(impl_->service, result.get(), OutPtr(error)));
    if (!secret)
        return 0;  // none, or a locked keyring the user did not open: nothing is known
    gsize length = 0;
    const gchar* bytes = secret_value_get(secret.get(), &length);
    WideString text;
    int ok = length == 0 ? text.Assign(u"") : text.AssignUtf8(bytes, static_cast<int>(length));
    if (!ok)
        return 0;
    impl_->known[name] = KnownSecret{true, DigestOf(SecretText(text.Text()))};
    out = std::move(text);
    return 1;
}

int SecretStore::Remove(const char16_t* name) {
    std::lock_guard lock(impl_->callLock);
    if (!name || !*name || !impl_->Ready())
        return 0;
    AttributesPtr attributes = impl_->Attributes(name);
    if (!attributes)
        return 0;
    auto seen = impl_->known.find(name);
    if (seen != impl_->known.end() && !seen->second.present)
        return 1;  // nothing there to remove
    impl_->known.erase(name);

    ContextScope scope(impl_->context);
    ObjectPtr<GAsyncResult> result =
        Await(impl_->context, impl_->answerTimeoutMs, impl_->slot,
              [&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
                  secret_service_clear(impl_->service, &Schema(), attributes.get(), cancellable, done, data);
              });
    if (!result)
        return 0;
    GErrorPtr error;
    // FALSE without an error means there was nothing to remove.
    secret_service_clear_finish(impl_->service, result.get(), OutPtr(error));
    if (error)
        return 0;
    impl_->known[name] = KnownSecret{};
    return 1;
}

}  // namespace nimbo

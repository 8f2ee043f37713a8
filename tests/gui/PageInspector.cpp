/*
 * Evaluates scripts in another program's web pages by speaking the WebKit inspector protocol over
 * web sockets. The server's HTML list yields the socket paths, and a connection is opened for a
 * path on first use and kept for later calls. Incoming messages reach Receive through signal
 * handlers, which run while PumpUntil turns the main context; that is how a waiting call sees a
 * page target or an answer appear. A script travels as a command inside another command, because
 * the socket addresses the view and the page is a target within it. The code takes no locks and
 * expects to run on the thread that owns the default main context.
 */
#include "gui/PageInspector.h"

#include <json-glib/json-glib.h>
#include <libsoup/soup.h>

#include <chrono>
#include <functional>
#include <regex>
#include <thread>

namespace nimbo::test {
namespace {

// The limit only ends a hang.
bool PumpUntil(const std::function<bool()>& condition, int seconds = 10) {
    // A steady clock keeps the limit right when the system time is changed during a wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        // The iteration does not block, so the condition and the deadline are looked at again
        // after each round. The short sleep applies when nothing was ready and keeps the loop from
        // using a whole core.
        if (!g_main_context_iteration(nullptr, FALSE))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Gives the node as JSON text, so a string keeps its quotes: the boolean true becomes the four
// letters true, while the string true comes back as six characters.
std::string ToJson(JsonNode* node) {
    g_autoptr(JsonGenerator) generator = json_generator_new();
    json_generator_set_root(generator, node);
    g_autofree gchar* text = json_generator_to_data(generator, nullptr);
    return text;
}

// A command of the inspector protocol: {"id": id, "method": method, "params": {...}}.
std::string Command(int id, const char* method, const std::function<void(JsonBuilder*)>& params) {
    g_autoptr(JsonBuilder) builder = json_builder_new();
    json_builder_begin_object(builder);
    json_builder_set_member_name(builder, "id");
    json_builder_add_int_value(builder, id);
    json_builder_set_member_name(builder, "method");
    json_builder_add_string_value(builder, method);
    json_builder_set_member_name(builder, "params");
    json_builder_begin_object(builder);
    // The callback runs while the params object is open, so it must add complete pairs of member
    // name and value and leave no object or array open.
    params(builder);
    json_builder_end_object(builder);
    json_builder_end_object(builder);
    g_autoptr(JsonNode) root = json_builder_get_root(builder);
    return ToJson(root);
}

}  // namespace

// One view's socket. The server speaks for the view; the page inside it is a target of its
// own, announced when the socket opens and again whenever the view gets a new page.
struct PageInspector::Connection {
    // One reference is owned here and released in the destructor.
    SoupWebsocketConnection* socket = nullptr;
    // Set by the closed signal and not reset; Connect replaces a connection marked this way.
    bool failed = false;
    std::string page;                    // the current page target
    std::map<int, std::string> answers;  // command id -> the page's answer

    ~Connection() {
        // The handlers hold a bare pointer to this object, so they are disconnected before it
        // goes, in case the socket lives on through another reference.
        if (socket) {
            if (soup_websocket_connection_get_state(socket) == SOUP_WEBSOCKET_STATE_OPEN)
                soup_websocket_connection_close(socket, SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
            g_signal_handlers_disconnect_by_data(socket, this);
            g_object_unref(socket);
        }
    }

    void Receive(const std::string& text) {
        g_autoptr(JsonParser) parser = json_parser_new();
        if (!json_parser_load_from_data(parser, text.data(), static_cast<gssize>(text.size()), nullptr))
            return;
        JsonObject* message = json_node_get_object(json_parser_get_root(parser));
        // The server's own replies to the outer commands carry an id but no method, and are
        // dropped here. The page's answers come wrapped in a message that has a method.
        if (!message || !json_object_has_member(message, "method"))
            return;
        std::string method = json_object_get_string_member(message, "method");
        JsonObject* params = json_object_get_object_member(message, "params");
        if (method == "Target.targetCreated") {
            JsonObject* info = json_object_get_object_member(params, "targetInfo");
            // The newest target wins, so after a page change later scripts go to the new page.
            page = json_object_get_string_member(info, "targetId");
        } else if (method == "Target.targetDestroyed") {
            // The old page may be reported gone after its successor was announced. With B already
            // current, the end of A must not clear B.
            if (page == json_object_get_string_member(params, "targetId"))
                page.clear();
        } else if (method == "Target.dispatchMessageFromTarget") {
            // The page's message is a JSON document held in a string, hence the second parse.
            const char* inner = json_object_get_string_member(params, "message");
            g_autoptr(JsonParser) answer = json_parser_new();
            if (!inner || !json_parser_load_from_data(answer, inner, -1, nullptr))
                return;
            JsonObject* reply = json_node_get_object(json_parser_get_root(answer));
            // Events from the page have no id and answer no command.
            if (!reply || !json_object_has_member(reply, "id"))
                return;
            int id = static_cast<int>(json_object_get_int_member(reply, "id"));
            // Stays as it is when the script threw or its result has no value, as with undefined,
            // so the waiting Evaluate still gets an answer and does not run into its limit.
            std::string value = "null";
            JsonObject* result = json_object_get_object_member(reply, "result");
            if (result && json_object_has_member(result, "result") &&
                !json_object_get_boolean_member_with_default(result, "wasThrown", FALSE)) {
                JsonObject* remote = json_object_get_object_member(result, "result");
                if (remote && json_object_has_member(remote, "value"))
                    value = ToJson(json_object_get_member(remote, "value"));
            }
            answers[id] = value;
        }
    }
};

PageInspector::PageInspector(uint16_t port) : port_(port) {}

// Defaulted here and not in the header, because destroying the map needs the complete Connection
// type.
PageInspector::~PageInspector() = default;

std::string PageInspector::EnvironmentValue() const {
    // Just the value; the caller supplies the variable's name.
    return "127.0.0.1:" + std::to_string(port_);
}

std::vector<std::string> PageInspector::Views() {
    std::vector<std::string> views;
    g_autoptr(SoupSession) session = soup_session_new_with_options("timeout", 5, nullptr);
    std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/";
    g_autoptr(SoupMessage) request = soup_message_new("GET", url.c_str());
    // A failed request is no error to the caller: it gives an empty list, the same as a server
    // without views.
    g_autoptr(GBytes) body = soup_session_send_and_read(session, request, nullptr, nullptr);
    if (!body)
        return views;
    gsize size = 0;
    const char* data = static_cast<const char*>(g_bytes_get_data(body, &size));
    std::string page(data ? data : "", size);
    // The server's list names each view's socket in the button that opens it.
    static const std::regex socket("/socket/[0-9]+/[0-9]+/WebPage");
    // Matches keep the order of the list, and FindView probes them in that order.
    for (auto it = std::sregex_iterator(page.begin(), page.end(), socket); it != std::sregex_iterator(); ++it)
        views.push_back(it->str());
    return views;
}

PageInspector::Connection* PageInspector::Connect(const std::string& view) {
    auto found = connections_.find(view);
    if (found != connections_.end()) {
        Connection* open = found->second.get();
        if (!open->failed && open->socket &&
            soup_websocket_connection_get_state(open->socket) == SOUP_WEBSOCKET_STATE_OPEN)
            return open;
        // Erasing the dead connection also drops its page target and uncollected answers, which
        // mean nothing on a new socket.
        connections_.erase(found);
    }
    auto connection = std::make_unique<Connection>();
    g_autoptr(SoupSession) session = soup_session_new();
    std::string url = "ws://127.0.0.1:" + std::to_string(port_) + view;
    g_autoptr(SoupMessage) request = soup_message_new("GET", url.c_str());
    struct Pending {
        bool done = false;
        SoupWebsocketConnection* socket = nullptr;
    } pending;
    // The callback fires from the main context that PumpUntil turns below. A refused connection
    // sets done with a null socket, so it ends the wait at once, and as nothing is stored the next
    // call tries again.
    soup_session_websocket_connect_async(
        session, request, nullptr, nullptr, G_PRIORITY_DEFAULT, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            auto* p = static_cast<Pending*>(data);
            p->socket = soup_session_websocket_connect_finish(SOUP_SESSION(source), result, nullptr);
            p->done = true;
        },
        &pending);
    if (!PumpUntil([&] { return pending.done; }) || !pending.socket)
        return nullptr;
    connection->socket = pending.socket;
    // Zero lifts the size limit; otherwise a long answer from the page could close the socket.
    soup_websocket_connection_set_max_incoming_payload_size(connection->socket, 0);
    // Connected before the main context turns again, so that the target announcement is handled
    // when it is dispatched.
    g_signal_connect(connection->socket, "message",
                     G_CALLBACK(+[](SoupWebsocketConnection*, gint type, GBytes* message, gpointer data) {
                         if (type != SOUP_WEBSOCKET_DATA_TEXT)
                             return;
                         gsize size = 0;
                         const char* text = static_cast<const char*>(g_bytes_get_data(message, &size));
                         static_cast<Connection*>(data)->Receive(std::string(text ? text : "", size));
                     }),
                     connection.get());
    g_signal_connect(connection->socket, "closed", G_CALLBACK(+[](SoupWebsocketConnection*, gpointer data) {
                         static_cast<Connection*>(data)->failed = true;
                     }),
                     connection.get());
    // The object stays at its heap address when its owner moves into the map, so this pointer and
    // the ones given to the handlers remain valid.
    Connection* result = connection.get();
    connections_[view] = std::move(connection);
    return result;
}

std::optional<std::string> PageInspector::Evaluate(const std::string& view, const std::string& expression) {
    Connection* connection = Connect(view);
    // A new socket knows no page until the server announces one, and the command below needs its
    // target id.
    if (!connection || !PumpUntil([&] { return !connection->page.empty() || connection->failed; }) ||
        connection->failed)
        return std::nullopt;
    // The counter is shared by all connections and gives the inner and the outer command an id
    // each: 1 and 2 for the first script, 3 and 4 for the next. An answer that comes after its
    // wait has ended is filed under an old id and cannot be taken for a newer one.
    const int id = nextId_++;
    std::string inner = Command(id, "Runtime.evaluate", [&](JsonBuilder* params) {
        json_builder_set_member_name(params, "expression");
        json_builder_add_string_value(params, expression.c_str());
        // Asks for the result itself as JSON; objects would otherwise come back as references
        // without their contents.
        json_builder_set_member_name(params, "returnByValue");
        json_builder_add_boolean_value(params, TRUE);
    });
    std::string outer = Command(nextId_++, "Target.sendMessageToTarget", [&](JsonBuilder* params) {
        json_builder_set_member_name(params, "targetId");
        json_builder_add_string_value(params, connection->page.c_str());
        json_builder_set_member_name(params, "message");
        json_builder_add_string_value(params, inner.c_str());
    });
    soup_websocket_connection_send_text(connection->socket, outer.c_str());
    if (!PumpUntil([&] { return connection->answers.count(id) || connection->failed; }) || connection->failed)
        return std::nullopt;
    std::string value = connection->answers[id];
    connection->answers.erase(id);
    return value;
}

std::string PageInspector::FindView(const std::string& probe) {
    for (const std::string& view : Views()) {
        // The double negation turns a truthy result into the boolean true, so an element that was
        // found counts. A probe that throws gives null and an unanswered one nullopt; neither
        // equals true, and the search goes on.
        if (Evaluate(view, "!!(" + probe + ")") == "true")
            return view;
    }
    return {};
}

}  // namespace nimbo::test

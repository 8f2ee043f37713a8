#pragma once

#include <jsc/jsc.h>

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "views/BrowserHost.h"

namespace nimbo {

// The script message channel the page's window.external posts to. It is visible to every
// frame of the page, so a message counts only with the current load's token.
inline constexpr char kBridgeHandlerName[] = "nimbo";
// The attribute that names an element handed from the page to the host, or found by it.
inline constexpr char kElementRefAttribute[] = "data-nimbo-ref";

// A JavaScript string literal (with quotes) holding text; safe inside any script and inside
// an HTML script element.
std::string JsString(std::string_view utf8);

// Random hexadecimal text from the system's random source (length digits).
std::string RandomHex(int length);

// The window.external object of one page. Each load gets a fresh token and a fresh prefix
// for element refs; the script captures both, and everything it uses, before any page script
// runs, so a page can call the methods but cannot forge or read a message.
class ExternalBridge {
public:
    // Finds the element a message names by its ref; null when the document has none.
    using ElementResolver = std::function<ElementRef(const std::string& ref)>;

    ExternalBridge() = default;
    ExternalBridge(std::span<const BridgeCommand> commands, CommandNameToIdFn commandNameToId,
                   InvokeCommandFn invokeCommand, void* context);

    // Starts a new load: a new token and ref prefix. Returns the document-start script that
    // defines window.external with exactly the table's methods (nothing when the table is
    // empty) and reports the parsed document.
    std::string Renew();
    const std::string& Token() const { return token_; }

    // What a posted message asks for.
    enum class MessageKind {
        Refused,  // no current token, or not a message of ours
        Ready,    // the document is parsed
        Call,     // a method call that fits the table: id and arguments filled
    };
    struct Message {
        MessageKind kind = MessageKind::Refused;
        int id = 0;
        BridgeArguments arguments;
    };
    // Checks one posted value: the token, the method name (through CommandNameToId and the
    // table) and each argument's type. A call whose arguments do not fit is refused.
    Message Check(JSCValue* message, const ElementResolver& resolve) const;

    // Hands a checked call to the owner's handler; 0 when it has none.
    int Invoke(const Message& message) const;

    bool HasCommands() const { return !commands_.empty(); }

private:
    std::span<const BridgeCommand> commands_;
    CommandNameToIdFn commandNameToId_ = nullptr;
    InvokeCommandFn invokeCommand_ = nullptr;
    void* context_ = nullptr;
    std::string token_;
    std::string refPrefix_;
};

}  // namespace nimbo

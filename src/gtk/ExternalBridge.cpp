/*
 * Links a page's script to the program's command table: one half is script text put together for
 * each load, the other turns what that script posts into typed calls. Renew makes a new token and
 * ref prefix and returns the script that holds both. Check accepts a posted value only when it
 * carries that token, then finds the command and converts the arguments; Invoke passes the outcome
 * to the owner's callback. Renew has to come first, because Check refuses everything while the
 * token is empty, and each new Renew makes messages of the load before it fail.
 */
#include "gtk/ExternalBridge.h"

#include <glib.h>
#include <sys/random.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>

#include "foundation/GlibPtr.h"

namespace nimbo {
namespace {

// What jsc_value_object_get_property and friends return: a full reference.
using ValueRef = GObjectPtr<JSCValue>;

bool HasProperty(JSCValue* object, const char* name) {
    return jsc_value_object_has_property(object, name);
}

// The string value of a property, when it is one.
bool StringProperty(JSCValue* object, const char* name, std::string& out) {
    // A missing property and one of another type both give false and leave out as it was; an empty
    // string counts as found.
    if (!HasProperty(object, name))
        return false;
    ValueRef value = ValueRef::Adopt(jsc_value_object_get_property(object, name));
    if (!value || !jsc_value_is_string(value.get()))
        return false;
    GCharPtr text(jsc_value_to_string(value.get()));
    out = text ? text.get() : "";
    return true;
}

WideString FromUtf8(const std::string& text) {
    WideString out;
    out.AssignUtf8(text);
    return out;
}

// A value that matches no branch (null, a boolean, an array, 2.5) keeps type None instead of
// failing here, so the decision is left to ArgumentsMatch in Check.
BridgeArgument ArgumentOf(JSCValue* value, const ExternalBridge::ElementResolver& resolve) {
    BridgeArgument argument;  // type None: fits no command that takes an argument
    if (jsc_value_is_string(value)) {
        GCharPtr text(jsc_value_to_string(value));
        argument.type = BridgeArgType::Text;
        argument.text = FromUtf8(text ? text.get() : "");
    } else if (jsc_value_is_number(value)) {
        double number = jsc_value_to_double(value);
        // Script numbers are doubles: 3 passes, while 3.5 and 2147483648 keep type None. The range
        // is tested before the cast because converting a double that does not fit an int32_t is
        // undefined.
        if (std::isfinite(number) && std::floor(number) == number &&
            number >= static_cast<double>(std::numeric_limits<int32_t>::min()) &&
            number <= static_cast<double>(std::numeric_limits<int32_t>::max())) {
            argument.type = BridgeArgType::Integer;
            argument.integer = static_cast<int32_t>(number);
        }
    } else if (jsc_value_is_object(value) && !jsc_value_is_array(value)) {
        std::string ref;
        // The script cannot post an element, so it marks the element with a ref and posts {e:
        // ref}; resolve finds it again by that ref. The type becomes Element even when resolve
        // gives null.
        if (StringProperty(value, "e", ref) && !ref.empty() && resolve) {
            argument.type = BridgeArgType::Element;
            argument.element = resolve(ref);
        }
    }
    return argument;
}

// The page-side half. Everything it calls later is captured now, at document start, before
// any script of the page could replace it; calls build their message from literals only.
constexpr char kScriptHead[] = R"JS((function () {
"use strict";
const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.nimbo;
if (!handler) return;
const post = handler.postMessage.bind(handler);
const apply = Reflect.apply;
const setAttr = Element.prototype.setAttribute;
const listen = EventTarget.prototype.addEventListener;
const define = Object.defineProperty;
const freeze = Object.freeze;
)JS";

// Reads token, prefix, refName and names, which Renew declares between the head and this text, and
// closes the function the head opened. Setting the attribute throws for an object that is no
// element, and the argument is then sent as null. Arguments after the second are dropped, in line
// with the limit of two in Check. With no names window.external is left alone, but the ready
// message is still posted.
constexpr char kScriptBody[] = R"JS(let next = 0;
const arg = function (v) {
  const t = typeof v;
  if (t === "string" || t === "number") return v;
  if (v !== null && (t === "object" || t === "function")) {
    try {
      const ref = prefix + (++next);
      apply(setAttr, v, [refName, ref]);
      return {e: ref};
    } catch (x) {
      return null;
    }
  }
  return null;
};
const method = function (name) {
  return function () {
    const n = arguments.length;
    const a = n === 0 ? [] : n === 1 ? [arg(arguments[0])] : [arg(arguments[0]), arg(arguments[1])];
    post({t: token, m: name, a: a});
  };
};
const external = {};
for (const name of names) external[name] = method(name);
if (names.length) {
  try {
    define(window, "external", {value: freeze(external), writable: false, configurable: false, enumerable: true});
  } catch (x) {}
}
apply(listen, document, ["DOMContentLoaded", function () { post({t: token, r: 1}); }, {once: true}]);
})();
)JS";

}  // namespace

// Goes byte by byte, so other multi-byte UTF-8 sequences pass through unchanged. The three
// characters a"< become the literal "a\"\x3C". The \x form takes exactly two digits, so a digit
// that follows in the text is not drawn into the escape.
std::string JsString(std::string_view utf8) {
    std::string out = "\"";
    for (size_t i = 0; i < utf8.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(utf8[i]);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '<':  // no "</script>" or "<!--" inside a script element
                out += "\\x3C";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char escape[8];
                    std::snprintf(escape, sizeof escape, "\\x%02X", c);
                    out += escape;
                } else if (c == 0xE2 && i + 2 < utf8.size() &&
                           static_cast<unsigned char>(utf8[i + 1]) == 0x80 &&
                           (static_cast<unsigned char>(utf8[i + 2]) == 0xA8 ||
                            static_cast<unsigned char>(utf8[i + 2]) == 0xA9)) {
                    // U+2028 and U+2029 end a line in older script grammars
                    out += static_cast<unsigned char>(utf8[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
                    // Skips the second and third byte of the sequence; the loop's own step skips
                    // the first.
                    i += 2;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

// Each random byte gives two digits, so one draw of 32 bytes covers up to 64 digits, and longer
// requests draw again. The length must not be negative, since it is converted to size_t at the
// end.
std::string RandomHex(int length) {
    std::string out;
    unsigned char bytes[32];
    while (static_cast<int>(out.size()) < length) {
        ssize_t got = getrandom(bytes, sizeof bytes, 0);
        if (got <= 0) {
            // Without the system's source (never seen in practice) GLib's generator still
            // gives a token no page has seen.
            for (unsigned char& b : bytes)
                b = static_cast<unsigned char>(g_random_int_range(0, 256));
            got = sizeof bytes;
        }
        for (ssize_t i = 0; i < got && static_cast<int>(out.size()) < length; ++i) {
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02x", bytes[i]);
            out += hex;
        }
    }
    // An odd length ends one digit too long, as digits come in pairs: for 5 the loop stops at 6
    // and the last one is cut here.
    out.resize(static_cast<size_t>(length));
    return out;
}

// The command table is held as a span, not copied, so it has to outlive the bridge, and so does
// whatever context points to.
ExternalBridge::ExternalBridge(std::span<const BridgeCommand> commands, CommandNameToIdFn commandNameToId,
                               InvokeCommandFn invokeCommand, void* context)
    : commands_(commands),
      commandNameToId_(commandNameToId),
      invokeCommand_(invokeCommand),
      context_(context) {}

std::string ExternalBridge::Renew() {
    token_ = RandomHex(32);
    refPrefix_ = "r" + RandomHex(12) + "-";
    std::string names = "[";
    for (const BridgeCommand& command : commands_) {
        // The opening bracket alone has size 1, so the comma is left out before the first name
        // only: two commands a and b give ["a","b"].
        if (names.size() > 1)
            names += ",";
        names += JsString(WideString(command.name).Utf8());
    }
    names += "]";
    std::string script = kScriptHead;
    // These constants must stand between head and body, because the body uses them by name.
    // JsString quotes each value, so a command name cannot break the script's syntax.
    script += "const token = " + JsString(token_) + ";\n";
    script += "const prefix = " + JsString(refPrefix_) + ";\n";
    script += "const refName = " + JsString(kElementRefAttribute) + ";\n";
    script += "const names = " + names + ";\n";
    script += kScriptBody;
    return script;
}

ExternalBridge::Message ExternalBridge::Check(JSCValue* message, const ElementResolver& resolve) const {
    Message result;
    // Without the test for an empty token, a message whose t is "" would match before the first
    // Renew.
    if (token_.empty() || !message || !jsc_value_is_object(message))
        return result;
    std::string token;
    if (!StringProperty(message, "t", token) || token != token_)
        return result;
    // The presence of r is enough, whatever its value, and it wins over a method name in the same
    // message.
    if (HasProperty(message, "r")) {
        result.kind = MessageKind::Ready;
        return result;
    }
    std::string name;
    if (!StringProperty(message, "m", name) || !HasProperty(message, "a"))
        return result;
    WideString wideName = FromUtf8(name);
    // When there is a callback its id counts, even if the table lists the name with another one;
    // the table's id is used only without a callback.
    const BridgeCommand* command = FindBridgeCommand(commands_, wideName.Text());
    int id = 0;
    if (commandNameToId_)
        id = commandNameToId_(wideName.Text(), context_);
    else if (command)
        id = command->id;
    if (id <= 0)
        return result;
    // A name known to the callback but not to the table gets its entry through the id. The entry
    // is needed in either case, because it says which arguments fit.
    if (!command)
        command = FindBridgeCommand(commands_, id);
    if (!command)
        return result;

    ValueRef list = ValueRef::Adopt(jsc_value_object_get_property(message, "a"));
    if (!list || !jsc_value_is_array(list.get()))
        return result;
    ValueRef length = ValueRef::Adopt(jsc_value_object_get_property(list.get(), "length"));
    int count = length ? jsc_value_to_int32(length.get()) : 0;
    if (count < 0 || count > 2)
        return result;
    BridgeArguments arguments;
    for (int i = 0; i < count; ++i) {
        ValueRef item =
            ValueRef::Adopt(jsc_value_object_get_property_at_index(list.get(), static_cast<guint>(i)));
        if (!item)
            return result;
        arguments.push_back(ArgumentOf(item.get(), resolve));
    }
    // The result is filled only after this last test, so a refused message carries id 0 and no
    // arguments. Element refs have been resolved by then, even for a call that is refused here.
    if (!ArgumentsMatch(*command, arguments))
        return result;
    result.kind = MessageKind::Call;
    result.id = id;
    result.arguments = std::move(arguments);
    return result;
}

int ExternalBridge::Invoke(const Message& message) const {
    if (message.kind != MessageKind::Call || !invokeCommand_)
        return 0;
    return invokeCommand_(message.id, message.arguments, context_);
}

}  // namespace nimbo

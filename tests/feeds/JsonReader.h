/*
 * Reads JSON text into a tree of JsonValue by recursive descent: ParseJson sets up a JsonReader,
 * Value picks a branch by the first character and calls itself for nested arrays and objects. The
 * methods share one position that moves forward through the text. The first error ends the whole
 * parse with false and may leave the tree partly filled. The target must be a fresh JsonValue,
 * because strings, items and members are appended to it and never cleared.
 */
#pragma once

// A small JSON reader for test expectations (strings come back as UTF-8).

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace nimbo::test {

// kind tells which of the other fields counts; the rest keep their defaults.
struct JsonValue {
    enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
    bool boolean = false;
    double number = 0;
    std::string text;
    // A vector may be declared while JsonValue is still incomplete, which lets the type contain
    // itself.
    std::vector<JsonValue> items;
    std::vector<std::pair<std::string, JsonValue>> members;

    // Returns the first match when a name occurs twice, and null for a missing name or a value
    // that is not an object. The pointer leads into members and is valid only while they stay
    // unchanged.
    const JsonValue* Get(std::string_view name) const {
        for (const auto& [key, value] : members)
            if (key == name)
                return &value;
        return nullptr;
    }
    // The string at a member, or "" when absent or not a string.
    std::string Str(std::string_view name) const {
        const JsonValue* v = Get(name);
        return v && v->kind == String ? v->text : std::string();
    }
};

class JsonReader {
public:
    explicit JsonReader(std::string_view text) : text_(text) {}

    // Spaces may follow the value but nothing else: {} x is refused. The position is not reset, so
    // a reader serves for one call.
    bool Parse(JsonValue& out) {
        if (!Value(out, 0))
            return false;
        Skip();
        return pos_ == text_.size();
    }

private:
    void Skip() {
        while (pos_ < text_.size() &&
               (text_[pos_] == ' ' || text_[pos_] == '\n' || text_[pos_] == '\r' || text_[pos_] == '\t'))
            ++pos_;
    }
    // Moves on only when the whole word matches, so the next word can be tried at the same place.
    // For truex the x is left over and the caller refuses it.
    bool Literal(std::string_view word) {
        if (text_.substr(pos_, word.size()) != word)
            return false;
        pos_ += word.size();
        return true;
    }
    // Appends one code point in one to four bytes: 0x20AC takes the three-byte branch and becomes
    // E2 82 AC. A surrogate without its partner goes through that branch as well.
    static void Utf8(std::string& out, uint32_t code) {
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    // The length is checked once for all four digits. After a bad digit the position stays behind
    // it, so a caller that wants to go on must restore it.
    bool Hex4(uint32_t& out) {
        if (pos_ + 4 > text_.size())
            return false;
        out = 0;
        for (int i = 0; i < 4; ++i) {
            char c = text_[pos_++];
            out <<= 4;
            if (c >= '0' && c <= '9')
                out |= static_cast<uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f')
                out |= static_cast<uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                out |= static_cast<uint32_t>(c - 'A' + 10);
            else
                return false;
        }
        return true;
    }
    // Starts at the opening quote and stops just behind the closing one; text that ends earlier
    // gives false. Bytes outside escapes are copied as they are, which keeps UTF-8 intact.
    bool StringValue(std::string& out) {
        if (pos_ >= text_.size() || text_[pos_] != '"')
            return false;
        ++pos_;
        while (pos_ < text_.size()) {
            char c = text_[pos_++];
            if (c == '"')
                return true;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (pos_ >= text_.size())
                return false;
            char e = text_[pos_++];
            switch (e) {
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'u': {
                    uint32_t code;
                    if (!Hex4(code))
                        return false;
                    // A high half is joined with a low half right after it: D83D and DE00 give
                    // 0x10000 + 0xF400 + 0x200 = 0x1F600.
                    if (code >= 0xD800 && code <= 0xDBFF && text_.substr(pos_, 2) == "\\u") {
                        // If the second escape is no low half, the position returns to its
                        // backslash, so it is read as a character of its own instead of being
                        // lost.
                        size_t save = pos_;
                        pos_ += 2;
                        uint32_t low;
                        if (Hex4(low) && low >= 0xDC00 && low <= 0xDFFF)
                            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                        else
                            pos_ = save;
                    }
                    Utf8(out, code);
                    break;
                }
                // Other escaped characters stand for themselves, which covers the quote, the
                // backslash and the slash.
                default:
                    out += e;
                    break;
            }
        }
        return false;
    }
    bool Value(JsonValue& out, int depth) {
        // The outermost value has depth 0. The limit keeps deeply nested text from using up the
        // stack.
        if (depth > 200)
            return false;
        Skip();
        if (pos_ >= text_.size())
            return false;
        char c = text_[pos_];
        if (c == '{') {
            out.kind = JsonValue::Object;
            ++pos_;
            Skip();
            // The empty object is settled before the loop, which insists on a key each time round;
            // a comma before the closing brace therefore fails.
            if (pos_ < text_.size() && text_[pos_] == '}') {
                ++pos_;
                return true;
            }
            for (;;) {
                Skip();
                std::string key;
                if (!StringValue(key))
                    return false;
                Skip();
                if (pos_ >= text_.size() || text_[pos_++] != ':')
                    return false;
                JsonValue value;
                if (!Value(value, depth + 1))
                    return false;
                out.members.emplace_back(std::move(key), std::move(value));
                Skip();
                if (pos_ >= text_.size())
                    return false;
                char sep = text_[pos_++];
                if (sep == '}')
                    return true;
                if (sep != ',')
                    return false;
            }
        }
        if (c == '[') {
            out.kind = JsonValue::Array;
            ++pos_;
            Skip();
            // Handled apart for the same reason: in the loop a closing bracket is no value, so
            // [1,] is refused.
            if (pos_ < text_.size() && text_[pos_] == ']') {
                ++pos_;
                return true;
            }
            for (;;) {
                JsonValue value;
                if (!Value(value, depth + 1))
                    return false;
                out.items.push_back(std::move(value));
                Skip();
                if (pos_ >= text_.size())
                    return false;
                char sep = text_[pos_++];
                if (sep == ']')
                    return true;
                if (sep != ',')
                    return false;
            }
        }
        if (c == '"') {
            out.kind = JsonValue::String;
            return StringValue(out.text);
        }
        if (Literal("true")) {
            out.kind = JsonValue::Bool;
            out.boolean = true;
            return true;
        }
        // boolean keeps its default, just as kind does for null below.
        if (Literal("false")) {
            out.kind = JsonValue::Bool;
            return true;
        }
        if (Literal("null"))
            return true;
        const char* start = text_.data() + pos_;
        // strtod needs a terminated string, which a view does not promise, so up to 64 characters
        // are copied. The digits of a longer number stay unread and make the parse fail.
        std::string number(start, text_.size() - pos_ < 64 ? text_.size() - pos_ : 64);
        char* end = nullptr;
        out.kind = JsonValue::Number;
        out.number = std::strtod(number.c_str(), &end);
        // Nothing was converted, which is also how a character that starts no JSON value ends up
        // refused.
        if (end == number.c_str())
            return false;
        pos_ += static_cast<size_t>(end - number.c_str());
        return true;
    }

    // Only a view: the text must outlive the reader.
    std::string_view text_;
    // Never goes beyond the text's size; substr would throw if it did.
    size_t pos_ = 0;
};

inline bool ParseJson(std::string_view text, JsonValue& out) {
    return JsonReader(text).Parse(out);
}

}  // namespace nimbo::test

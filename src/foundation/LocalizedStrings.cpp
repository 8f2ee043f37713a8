/*
 * Builds the texts the program shows: it packs the built-in tables into binary resources, reads
 * strings and menus back out of them for a language, and fills numbered inserts into message
 * formats. BuiltInTextResources writes the layout that LoadStringResource and LoadMenuResource
 * read, so writer and readers must change together. A formatted string goes from its id through
 * LoadStringResource to FormatMessageText, which parses the format twice, first for argument types
 * and then for output, and is finally cut to the buffer's length. LocalizedStrings adds the
 * current language and one shared buffer; a pointer into that buffer holds its text only until the
 * next call that fills it.
 */
#include "foundation/LocalizedStrings.h"

#include <array>
#include <cstring>
#include <string>

#include "foundation/MainThread.h"
#include "foundation/StringTableData.h"

namespace nimbo {

namespace {

// An id splits into a one-based block number, id / 16 + 1, and an entry, id % 16. Id 35 is entry 3
// of block 3. Writer and reader both rely on this.
constexpr int kStringsPerBlock = 16;
// 599 units, which leaves room for the terminator. ParseInsert uses the same bound for widths and
// precisions.
constexpr int kMaxTextUnits = LocalizedStrings::BufferSize - 1;
// An insert number has at most two digits, so arrays of kMaxInserts + 1 can be indexed by the
// number itself, with slot 0 unused.
constexpr int kMaxInserts = 99;

// Stores the unit in the machine's own byte order; ReadUnit must load it the same way.
void AppendUnit(std::vector<uint8_t>& bytes, uint16_t unit) {
    uint8_t raw[sizeof unit];
    std::memcpy(raw, &unit, sizeof unit);
    bytes.insert(bytes.end(), raw, raw + sizeof unit);
}

// A null text becomes a bare zero count, which LoadStringResource reports as missing. The count
// has 16 bits, so a text must stay under 65536 units or readers lose their place.
void AppendCounted(std::vector<uint8_t>& bytes, const char16_t* text) {
    std::u16string_view view = text ? std::u16string_view(text) : std::u16string_view();
    AppendUnit(bytes, static_cast<uint16_t>(view.size()));
    for (char16_t unit : view) {
        AppendUnit(bytes, unit);
    }
}

// Copies the bytes instead of casting the pointer, so the address need not be aligned for 16-bit
// access. The caller checks that two bytes are there.
uint16_t ReadUnit(const uint8_t* at) {
    uint16_t unit;
    std::memcpy(&unit, at, sizeof unit);
    return unit;
}

// Cuts a text to the buffer's length without splitting a surrogate pair.
void CutToBuffer(WideString& text) {
    if (text.Length() > kMaxTextUnits) {
        // With 600 units or more, the last one kept is at index 598. If that is a high surrogate,
        // its partner at 599 would be lost, so the cut moves to 598 units and drops both halves.
        int cut = kMaxTextUnits;
        char16_t last = text.GetAt(cut - 1);
        if (last >= 0xD800 && last <= 0xDBFF) {
            --cut;
        }
        text.Truncate(cut);
    }
}

// --- Message formatting ---

enum class ArgKind { None, Text, NarrowText, Char, NarrowChar, Int32, Uint32, Int64, Uint64, Pointer };

// The defaults describe a bare "%1": a text without padding. Precision -1 means none was given,
// which differs from 0: a precision of 0 empties a text and prints the number zero as nothing.
struct InsertFormat {
    int number = 0;
    bool leftAlign = false;
    bool plusSign = false;
    bool spaceSign = false;
    bool alternate = false;
    bool zeroPad = false;
    int width = 0;
    int precision = -1;
    char conversion = 's';
    ArgKind kind = ArgKind::Text;
};

// The kind tells which field counts: text, narrowText, or bits for numbers, characters and
// pointers.
struct ArgValue {
    ArgKind kind = ArgKind::None;
    const char16_t* text = nullptr;
    const char* narrowText = nullptr;
    uint64_t bits = 0;
};

// Parses "%N" or "%N!fmt!" at format[pos] (pos at the first digit). Returns the position after
// the insert, or -1 when the format between the exclamation marks is malformed.
int ParseInsert(const char16_t* format, int pos, InsertFormat& form) {
    form = InsertFormat{};
    form.number = format[pos] - u'0';
    ++pos;
    // Takes a second digit but no third, so "%123" is insert 12 followed by a literal 3.
    if (format[pos] >= u'0' && format[pos] <= u'9') {
        form.number = form.number * 10 + (format[pos] - u'0');
        ++pos;
    }
    if (format[pos] != u'!') {
        return pos;
    }
    ++pos;
    // Flags may come in any order and repeat. A leading 0 is used up here as a flag, so "08" means
    // zero padding and width 8.
    for (;; ++pos) {
        char16_t unit = format[pos];
        if (unit == u'-') {
            form.leftAlign = true;
        } else if (unit == u'+') {
            form.plusSign = true;
        } else if (unit == u' ') {
            form.spaceSign = true;
        } else if (unit == u'#') {
            form.alternate = true;
        } else if (unit == u'0') {
            form.zeroPad = true;
        } else {
            break;
        }
    }
    while (format[pos] >= u'0' && format[pos] <= u'9') {
        form.width = form.width * 10 + (format[pos++] - u'0');
        // Checking after every digit stops a long run of digits before the int can overflow.
        if (form.width > kMaxTextUnits) {
            return -1;
        }
    }
    if (format[pos] == u'.') {
        ++pos;
        // A point without digits means precision 0, as in printf.
        form.precision = 0;
        while (format[pos] >= u'0' && format[pos] <= u'9') {
            form.precision = form.precision * 10 + (format[pos++] - u'0');
            if (form.precision > kMaxTextUnits) {
                return -1;
            }
        }
    }
    // Length: none, h, l, w (texts and characters), ll, I64, I32, I.
    enum { Default, Short, Long, Wide, LongLong, Size32, Size64 } length = Default;
    if (format[pos] == u'h') {
        length = Short;
        ++pos;
    } else if (format[pos] == u'l' && format[pos + 1] == u'l') {
        length = LongLong;
        pos += 2;
    } else if (format[pos] == u'l') {
        length = Long;
        ++pos;
    } else if (format[pos] == u'w') {
        length = Wide;
        ++pos;
    } else if (format[pos] == u'I') {
        // The tests run left to right and stop at the first mismatch, so a format that ends here
        // is not read past its terminator.
        if (format[pos + 1] == u'6' && format[pos + 2] == u'4') {
            length = Size64;
            pos += 3;
        } else if (format[pos + 1] == u'3' && format[pos + 2] == u'2') {
            length = Size32;
            pos += 3;
        } else {
            length = Size64;  // pointer-sized
            ++pos;
        }
    }
    char16_t conversion = format[pos];
    // A single l does not widen a number: "%1!ld!" reads a 32-bit int. A 64-bit argument needs ll,
    // I64 or I.
    bool wide64 = length == LongLong || length == Size64;
    switch (conversion) {
        case u'd':
        case u'i':
            form.kind = wide64 ? ArgKind::Int64 : ArgKind::Int32;
            break;
        case u'u':
        case u'x':
        case u'X':
        case u'o':
            form.kind = wide64 ? ArgKind::Uint64 : ArgKind::Uint32;
            break;
        case u'c':
            // Lower-case c and s take UTF-16 unless h is given; upper-case C and S take narrow
            // text unless l or w is given. The wrong letter makes ReadArgument fetch the wrong
            // pointer type.
            form.kind = length == Short ? ArgKind::NarrowChar : ArgKind::Char;
            break;
        case u'C':
            form.kind = length == Long || length == Wide ? ArgKind::Char : ArgKind::NarrowChar;
            break;
        case u's':
            form.kind = length == Short ? ArgKind::NarrowText : ArgKind::Text;
            break;
        case u'S':
            form.kind = length == Long || length == Wide ? ArgKind::Text : ArgKind::NarrowText;
            break;
        case u'p':
            form.kind = ArgKind::Pointer;
            break;
        default:
            return -1;
    }
    form.conversion = static_cast<char>(conversion);
    ++pos;
    if (format[pos] != u'!') {
        return -1;
    }
    return pos + 1;
}

// Takes the list by reference so that each read moves the caller's position on to the next
// argument.
ArgValue ReadArgument(ArgKind kind, va_list& args) {
    ArgValue value;
    value.kind = kind;
    switch (kind) {
        case ArgKind::Text:
            value.text = va_arg(args, const char16_t*);
            break;
        case ArgKind::NarrowText:
            value.narrowText = va_arg(args, const char*);
            break;
        case ArgKind::Char:
        case ArgKind::NarrowChar:
        case ArgKind::Uint32:
            // A character passed through "..." is promoted to int, so it is fetched at that size
            // and narrowed later in AppendInsert.
            value.bits = va_arg(args, unsigned int);
            break;
        case ArgKind::Int32:
            // Sign extension keeps a negative int negative when AppendNumber looks at all 64 bits.
            value.bits = static_cast<uint64_t>(static_cast<int64_t>(va_arg(args, int)));
            break;
        case ArgKind::Int64:
        case ArgKind::Uint64:
            value.bits = va_arg(args, unsigned long long);
            break;
        case ArgKind::Pointer:
        case ArgKind::None:
            // An argument that no insert uses still takes its place in the list.
            value.bits = reinterpret_cast<uintptr_t>(va_arg(args, void*));
            break;
    }
    return value;
}

// Width is a minimum, so a longer body goes out whole. zeroInsertAt is the index in body where
// zeros go in, or -1 for spaces: body "-42" with width 6 and index 1 gives "-00042".
void AppendPadded(WideString& out, std::u16string_view body, const InsertFormat& form,
                  int zeroInsertAt = -1) {
    int padding = form.width - static_cast<int>(body.size());
    if (padding <= 0) {
        out.Append(body.data(), static_cast<int>(body.size()));
        return;
    }
    if (form.leftAlign) {
        out.Append(body.data(), static_cast<int>(body.size()));
        out.Append(std::u16string(static_cast<size_t>(padding), u' ').c_str());
    } else if (zeroInsertAt >= 0) {
        std::u16string padded(body.substr(0, static_cast<size_t>(zeroInsertAt)));
        padded.append(static_cast<size_t>(padding), u'0');
        padded.append(body.substr(static_cast<size_t>(zeroInsertAt)));
        out.Append(padded.c_str(), static_cast<int>(padded.size()));
    } else {
        out.Append(std::u16string(static_cast<size_t>(padding), u' ').c_str());
        out.Append(body.data(), static_cast<int>(body.size()));
    }
}

void AppendNumber(WideString& out, const InsertFormat& form, const ArgValue& value) {
    bool isSigned = value.kind == ArgKind::Int32 || value.kind == ArgKind::Int64;
    bool negative = isSigned && static_cast<int64_t>(value.bits) < 0;
    // Negating in unsigned arithmetic also works for the lowest 64-bit value, whose positive
    // counterpart does not fit in int64_t.
    uint64_t magnitude = negative ? ~value.bits + 1 : value.bits;
    if (value.kind == ArgKind::Uint32) {
        magnitude &= 0xFFFFFFFFu;
    }
    char conversion = form.conversion;
    int precision = form.precision;
    if (conversion == 'p') {
        conversion = 'X';
        // Two hex digits per byte, so a pointer prints at full length, 16 digits where pointers
        // have 8 bytes. form.precision stays as it was.
        precision = 2 * static_cast<int>(sizeof(void*));
    }
    unsigned base = conversion == 'x' || conversion == 'X' ? 16 : conversion == 'o' ? 8 : 10;
    const char* digitSet = conversion == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
    std::u16string digits;
    // Produces digits from the lowest up, putting each in front. Zero leaves the string empty,
    // which the next step relies on.
    for (uint64_t rest = magnitude; rest != 0; rest /= base) {
        digits.insert(digits.begin(), static_cast<char16_t>(digitSet[rest % base]));
    }
    // Zero prints as "0" only when no precision was given; "%1!.0d!" with 0 prints no digits.
    if (precision < 0 && digits.empty()) {
        digits = u"0";
    }
    if (precision > 0 && static_cast<int>(digits.size()) < precision) {
        digits.insert(0, static_cast<size_t>(precision) - digits.size(), u'0');
    }
    std::u16string prefix;
    if (negative) {
        prefix = u"-";
    } else if (isSigned && form.plusSign) {
        // Plus and space apply to signed kinds only, and plus wins when both are set.
        prefix = u"+";
    } else if (isSigned && form.spaceSign) {
        prefix = u" ";
    }
    if (form.alternate && magnitude != 0 && base == 16) {
        prefix += conversion == 'X' ? u"0X" : u"0x";
    } else if (form.alternate && base == 8 && (digits.empty() || digits[0] != u'0')) {
        prefix += u"0";
    }
    // Left alignment or an explicit precision turns zero padding off, as in printf: "%1!08.3d!"
    // with 5 gives five spaces and "005". Otherwise the zeros go after the prefix, so "%1!+05d!"
    // with 42 gives "+0042".
    bool zeros = form.zeroPad && !form.leftAlign && form.precision < 0;
    AppendPadded(out, prefix + digits, form, zeros ? static_cast<int>(prefix.size()) : -1);
}

void AppendInsert(WideString& out, const InsertFormat& form, const ArgValue& value) {
    // Goes by the kind the argument was read with, not form.kind. The two differ when a later
    // insert reuses a number with another type, and following form.kind would then use a field
    // that was not filled.
    switch (value.kind) {
        case ArgKind::Text:
        case ArgKind::NarrowText: {
            // Declared outside the branches because body below is a view into it. Narrow text is
            // converted from UTF-8 first, so precision and width count UTF-16 units for both
            // kinds.
            WideString text;
            if (value.kind == ArgKind::Text) {
                text.Assign(value.text ? value.text : u"");  // a missing text inserts nothing
            } else {
                text.AssignUtf8(value.narrowText ? value.narrowText : "");
            }
            std::u16string_view body = text.View();
            if (form.precision >= 0 && static_cast<int>(body.size()) > form.precision) {
                body = body.substr(0, static_cast<size_t>(form.precision));
            }
            AppendPadded(out, body, form);
            break;
        }
        case ArgKind::Char:
        case ArgKind::NarrowChar: {
            char16_t unit =
                static_cast<char16_t>(value.kind == ArgKind::Char ? value.bits & 0xFFFF : value.bits & 0xFF);
            // A zero character adds nothing but its padding, which keeps a terminator out of the
            // middle of the text.
            AppendPadded(out, std::u16string_view(&unit, unit ? 1 : 0), form);
            break;
        }
        default:
            AppendNumber(out, form, value);
            break;
    }
}

}  // namespace

// --- The built-in string tables and menus ---

std::vector<BuiltInResource> BuiltInTextResources() {
    std::vector<BuiltInResource> resources;
    // Ids start at 1, so the last one needs the extra block: with 64 strings, id 64 is entry 0 of
    // block 5.
    constexpr int kBlocks = kStringCount / kStringsPerBlock + 1;  // ids 0 to 64
    for (const LanguageTexts& language : BuiltInLanguageTexts()) {
        for (int block = 0; block < kBlocks; ++block) {
            BuiltInResource resource{kResourceTypeString, block + 1, language.language, {}};
            for (int entry = 0; entry < kStringsPerBlock; ++entry) {
                int id = block * kStringsPerBlock + entry;
                // Ids outside the table still get an empty entry. The reader finds an entry by
                // skipping those before it, so a left-out one would shift all later ids in the
                // block.
                AppendCounted(resource.bytes,
                              id >= 1 && id <= kStringCount ? language.strings[id - 1] : nullptr);
            }
            resources.push_back(std::move(resource));
        }
        // A menu is a list of items, each its 16-bit id and its counted text.
        BuiltInResource menu{kResourceTypeMenu, kTrayMenuId, language.language, {}};
        // LoadMenuResource returns the items in the order written here.
        AppendUnit(menu.bytes, static_cast<uint16_t>(kTrayMenuCheckNow));
        AppendCounted(menu.bytes, language.menuCheckNow);
        AppendUnit(menu.bytes, static_cast<uint16_t>(kTrayMenuMarkAllRead));
        AppendCounted(menu.bytes, language.menuMarkAllRead);
        AppendUnit(menu.bytes, static_cast<uint16_t>(kTrayMenuShow));
        AppendCounted(menu.bytes, language.menuShow);
        AppendUnit(menu.bytes, static_cast<uint16_t>(kTrayMenuExit));
        AppendCounted(menu.bytes, language.menuExit);
        resources.push_back(std::move(menu));
    }
    return resources;
}

int LoadMenuResource(int menuId, uint16_t language, std::vector<MenuItemText>& items) {
    // Cleared before the lookup, so a failed call does not leave an earlier menu's items behind.
    items.clear();
    ResourceData menu = FindLocalizedResource(kResourceTypeMenu, menuId, language);
    if (!menu) {
        return 0;
    }
    size_t pos = 0;
    // Four bytes are the item's id and its count. The count is in units, hence the doubling
    // wherever it is used as bytes.
    while (pos + 4 <= menu.size) {
        uint16_t id = ReadUnit(menu.data + pos);
        size_t length = ReadUnit(menu.data + pos + 2);
        pos += 4;
        if (pos + 2 * length > menu.size) {
            break;  // a damaged resource: keep the items read so far
        }
        MenuItemText item;
        item.id = id;
        for (size_t i = 0; i < length; ++i) {
            item.text.AppendChar(static_cast<char16_t>(ReadUnit(menu.data + pos + 2 * i)));
        }
        pos += 2 * length;
        items.push_back(std::move(item));
    }
    // A resource that exists but holds no complete item also counts as no menu.
    return items.empty() ? 0 : 1;
}

const char16_t* LoadStringResource(int id, uint16_t language, WideString& out) {
    // Set first so that every early return below hands back "?".
    out.Assign(u"?");
    // Rejects negative ids before the division and remainder, which would give a wrong block and a
    // negative entry.
    if (id < 0 || id > 0xFFFF) {
        return out.Text();
    }
    ResourceData block = FindLocalizedResource(kResourceTypeString, id / kStringsPerBlock + 1, language);
    if (!block) {
        return out.Text();
    }
    size_t pos = 0;
    // Walks the counted entries in turn, as they have no index. Every turn moves pos on by at
    // least two bytes, so the size check ends the loop even in a damaged block.
    for (int entry = 0;; ++entry) {
        if (pos + 2 > block.size) {
            return out.Text();
        }
        size_t length = ReadUnit(block.data + pos);
        pos += 2;
        if (entry == id % kStringsPerBlock) {
            if (length == 0 || pos + 2 * length > block.size) {
                return out.Text();
            }
            // Up to 600 units are copied so that CutToBuffer can see the text is too long. With
            // just 599 it would not act, and half a surrogate pair could stay at the end.
            size_t count = std::min<size_t>(length, kMaxTextUnits + 1);  // one more to cut cleanly
            out.Assign(u"");
            out.Reserve(static_cast<int>(count) + 1);
            for (size_t i = 0; i < count; ++i) {
                out.AppendChar(static_cast<char16_t>(ReadUnit(block.data + pos + 2 * i)));
            }
            CutToBuffer(out);
            return out.Text();
        }
        pos += 2 * length;
    }
}

int FormatMessageText(WideString& out, const char16_t* format, va_list args) {
    // out is emptied before format is read, so format must not point into out's own text.
    out.Assign(u"");
    if (format == nullptr) {
        return 0;
    }
    // First pass: the type of each numbered argument, so that they are read in order.
    std::array<ArgKind, kMaxInserts + 1> kinds{};
    int highest = 0;
    for (int pos = 0; format[pos] != 0;) {
        if (format[pos] != u'%') {
            ++pos;
            continue;
        }
        char16_t next = format[pos + 1];
        if (next >= u'1' && next <= u'9') {
            InsertFormat form;
            int after = ParseInsert(format, pos + 1, form);
            if (after < 0) {
                break;  // the second pass stops at the same place
            }
            // The first insert fixes how the argument is read; later ones change only its look.
            // "%1!d! %1!x!" with 255 gives "255 ff" from one argument.
            if (kinds[static_cast<size_t>(form.number)] == ArgKind::None) {
                kinds[static_cast<size_t>(form.number)] = form.kind;
            }
            highest = std::max(highest, form.number);
            pos = after;
        } else if (next == u'0') {
            break;
        } else {
            // Steps over the escaped character too, so "%%1" is not taken for insert 1. After a
            // lone percent sign it moves one unit only, to stay on the terminator.
            pos += next != 0 ? 2 : 1;
        }
    }
    std::array<ArgValue, kMaxInserts + 1> values{};
    va_list copy;
    // Reads from a copy, since where va_list is an array type the parameter args is really a
    // pointer and could not bind to ReadArgument's reference.
    va_copy(copy, args);
    // Numbers that no insert names are read as well, because the arguments after them can be
    // reached only in order.
    for (int number = 1; number <= highest; ++number) {
        values[static_cast<size_t>(number)] = ReadArgument(kinds[static_cast<size_t>(number)], copy);
    }
    va_end(copy);

    // Second pass: the output.
    int pos = 0;
    while (format[pos] != 0) {
        int literal = pos;
        while (format[pos] != 0 && format[pos] != u'%') {
            ++pos;
        }
        out.Append(format + literal, pos - literal);
        if (format[pos] == 0) {
            break;
        }
        char16_t next = format[pos + 1];
        if (next >= u'1' && next <= u'9') {
            InsertFormat form;
            int after = ParseInsert(format, pos + 1, form);
            if (after < 0) {
                // Text already written to out stays there.
                return 0;
            }
            AppendInsert(out, form, values[static_cast<size_t>(form.number)]);
            pos = after;
            continue;
        }
        switch (next) {
            case u'0':
                return 1;
            case 0:
                out.AppendChar(u'%');  // a lone percent sign at the end stays
                return 1;
            case u'n':
                out.AppendChar(u'\n');
                break;
            case u'r':
                out.AppendChar(u'\r');
                break;
            case u't':
                out.AppendChar(u'\t');
                break;
            default:
                out.AppendChar(next);  // "%%", "% ", "%.", "%!" and the rest: the character itself
                break;
        }
        pos += 2;
    }
    return 1;
}

// --- LocalizedStrings ---

LocalizedStrings::LocalizedStrings() {
    // An empty text until the first call fills the buffer.
    buffer_[0] = 0;
}

void LocalizedStrings::SetLanguage(uint16_t language) {
    // Relaxed order is enough because no other data depends on this value. A call already under
    // way on another thread may still use the old language.
    language_.store(language, std::memory_order_relaxed);
}

// The caller holds bufferMutex_. The loaders have already cut the text, so the limit here only
// guards the array.
const char16_t* LocalizedStrings::CopyToBuffer(const WideString& text) {
    int length = std::min(text.Length(), kMaxTextUnits);
    std::memcpy(buffer_, text.Text(), static_cast<size_t>(length) * sizeof(char16_t));
    buffer_[length] = 0;
    return buffer_;
}

// Only this thread can be the owner it reads, so the relaxed load tells the truth for it.
void LocalizedStrings::CheckSharedBufferUse([[maybe_unused]] const char* where) const {
#ifndef NDEBUG
    // Must run before the caller takes bufferMutex_ itself, or the mutex would look held on any
    // thread.
    if (!bufferMutex_.HeldByCaller())
        MainThread::AssertCurrent(where);
#endif
}

const char16_t* LocalizedStrings::LoadResourceString(int id) {
    CheckSharedBufferUse(__PRETTY_FUNCTION__);
    WideString text;
    LoadStringResource(id, Language(), text);
    // The slow work is done in a local text, so the lock covers just the copy. It is released on
    // return, which is why a worker must hold Lock() around the call and its own copying; the
    // mutex is recursive, so locking again here does not block it.
    std::lock_guard lock(bufferMutex_);
    return CopyToBuffer(text);
}

const char16_t* LocalizedStrings::LoadResourceString(int id, WideString& out) {
    // Touches only out and the atomic language, so it needs neither the lock nor the thread check.
    return LoadStringResource(id, Language(), out);
}

const char16_t* LocalizedStrings::FormatResourceString(int id, ...) {
    CheckSharedBufferUse(__PRETTY_FUNCTION__);
    WideString text;
    va_list args;
    va_start(args, id);
    FormatResourceStringV(text, id, args);
    va_end(args);
    std::lock_guard lock(bufferMutex_);
    return CopyToBuffer(text);
}

int LocalizedStrings::FormatResourceString(WideString& out, int id, ...) {
    va_list args;
    va_start(args, id);
    int length = FormatResourceStringV(out, id, args);
    va_end(args);
    return length;
}

int LocalizedStrings::FormatResourceStringV(WideString& out, int id, va_list args) {
    WideString format;
    LoadStringResource(id, Language(), format);
    // The result is ignored on purpose of showing something: a malformed format yields the text
    // before the fault, and a missing string yields "?".
    FormatMessageText(out, format.Text(), args);
    // Inserts and padding can make the result longer than the format, so it is cut again; the
    // returned length is the one after the cut.
    CutToBuffer(out);
    return out.Length();
}

int LocalizedStrings::LoadMenu(int menuId, std::vector<MenuItemText>& items) const {
    return LoadMenuResource(menuId, Language(), items);
}

}  // namespace nimbo

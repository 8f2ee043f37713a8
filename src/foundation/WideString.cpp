/*
 * Holds UTF-16 text in a growable malloc'ed buffer and moves it to and from UTF-8, code pages and
 * named charsets, with formatting, search, editing, tokens, URL escaping, Base64 and path helpers
 * around it. Assign, the append family and FormatV fill buffer_ and keep length_ and the
 * terminator in step with it. Byte text, one byte per unit, leaves through ToBytes into
 * conversion_ and comes back through the decoders into a target string. Replacing the buffer
 * clears tokenCursor_, which ends a running Tokenize walk. Failures are told by return value, and
 * many of them also empty the text.
 */
#include "foundation/WideString.h"

#include <langinfo.h>
#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>

#include <iconv.h>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "foundation/Ascii.h"
#include "foundation/Base64.h"

namespace nimbo {

namespace {

// Strings that lost their buffer (moved from, or after a failed replace) point here with
// capacity 0, so that Text() stays a valid empty text without an allocation. Nothing is
// ever written to it: every write is guarded by capacity_ > 0.
char16_t gEmptyUnit[1] = {0};

// FormatV stops growing once its capacity has reached this many units; a longer result makes it
// fail and empties the text.
constexpr int kFormatGiveUp = 3145728;
// Spare units added whenever an append has to grow, so that a run of short appends does not
// reallocate each time.
constexpr int kAppendSlack = 20;
// Counts encoded bytes before escaping. EscapeUrlPath sizes its output at three characters for
// each of them.
constexpr int kMaxEscapedPath = 1023;
// 16,777,216, small enough that ReadCount can multiply a held value by ten and add a digit without
// overflowing an int.
constexpr int kMaxFieldWidth = 1 << 24;

// A code point above U+FFFF takes two units, a high one followed by a low one. Either of them
// alone is malformed, and each conversion below has its own rule for that case.
bool IsHighSurrogate(char16_t u) {
    return u >= 0xD800 && u <= 0xDBFF;
}
bool IsLowSurrogate(char16_t u) {
    return u >= 0xDC00 && u <= 0xDFFF;
}
// Both slashes count, so the path helpers treat "a\b" and "a/b" alike.
bool IsSeparator(char16_t u) {
    return u == u'\\' || u == u'/';
}

// The text buffer lives in malloc'ed memory so that growth can use realloc: the exact-size
// growth rules would otherwise copy the whole text on nearly every append.
char16_t* AllocUnits(int count) {
    // The count includes the terminator. The units come back uninitialised, and null means no
    // memory; the caller must write a terminator before the block becomes a text.
    return static_cast<char16_t*>(malloc(static_cast<size_t>(count) * sizeof(char16_t)));
}

bool IsCombiningMark(UChar32 c) {
    // No combining mark lies below U+0300, which keeps Latin text on the fast path.
    if (c < 0x300)
        return false;
    // Non-spacing, enclosing and spacing marks all belong to the character before them, so
    // CharNext steps over them together with it.
    int8_t type = u_charType(c);
    return type == U_NON_SPACING_MARK || type == U_ENCLOSING_MARK || type == U_COMBINING_SPACING_MARK;
}

UChar32 CodePointAt(const char16_t* p) {
    // p[1] is read only when p[0] is a high surrogate and therefore not the terminator, so a
    // terminated text is never overrun. Example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
    // U+1F600.
    if (IsHighSurrogate(p[0]) && IsLowSurrogate(p[1])) {
        return 0x10000 + ((static_cast<UChar32>(p[0]) - 0xD800) << 10) + (p[1] - 0xDC00);
    }
    return p[0];
}

bool UnitsEqualNoCase(const char16_t* a, const char16_t* b, int count) {
    // Both sides must hold count units, because a zero does not stop the loop. FindNoCase checks
    // that before it calls.
    for (int i = 0; i < count; ++i) {
        if (FoldAscii(a[i]) != FoldAscii(b[i]))
            return false;
    }
    return true;
}

// --- 8-bit decoding ---

// Decodes UTF-8; malformed sequences become U+FFFD, one per maximal invalid subpart.
// With out == nullptr only counts the units.
int DecodeUtf8Units(const unsigned char* s, size_t n, char16_t* out) {
    // The counter doubles as the write index, so the counting pass and the writing pass take the
    // same path and cannot disagree on the size.
    int count = 0;
    auto put = [&](char16_t u) {
        if (out)
            out[count] = u;
        ++count;
    };
    size_t i = 0;
    while (i < n) {
        unsigned char c = s[i];
        if (c < 0x80) {
            put(c);
            ++i;
            continue;
        }
        int need;
        UChar32 cp;
        // Allowed range of the next continuation byte. Some lead bytes narrow it for the first one
        // only: after E0 it starts at A0 and after F0 at 90, which rejects overlong forms, and
        // after F4 it ends at 8F, which stops at U+10FFFF.
        unsigned char lo = 0x80, hi = 0xBF;
        // C0 and C1 could only start overlong forms, so they fall through to the replacement
        // branch, as do stray continuation bytes and F5 to FF.
        if (c >= 0xC2 && c <= 0xDF) {
            need = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            // Example: E2 82 AC starts with cp = 2, becomes 0x82 after the second byte and 0x20AC
            // after the third.
            need = 2;
            cp = c & 0x0F;
            if (c == 0xE0)
                lo = 0xA0;
            if (c == 0xED)
                hi = 0x9F;  // no encoded surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            need = 3;
            cp = c & 0x07;
            if (c == 0xF0)
                lo = 0x90;
            if (c == 0xF4)
                hi = 0x8F;
        } else {
            put(0xFFFD);
            ++i;
            continue;
        }
        size_t j = i + 1;
        bool ok = true;
        for (int k = 0; k < need; ++k, ++j) {
            // The zero stands in for a byte past the end, so that s[j] is not read there when the
            // input stops in the middle of a sequence.
            unsigned char b = j < n ? s[j] : 0;
            if (j >= n || b < lo || b > hi) {
                ok = false;
                break;
            }
            cp = (cp << 6) | (b & 0x3F);
            // The narrowed range applied to the first continuation byte only; later ones may be
            // anything from 80 to BF.
            lo = 0x80;
            hi = 0xBF;
        }
        // Example: E2 82 41 fails at 41 with j on that byte, so the result is one U+FFFD followed
        // by "A". For a bad lead pair such as ED A0, j stays on A0, which then yields a U+FFFD of
        // its own.
        if (!ok) {
            put(0xFFFD);
            i = j;  // resume at the byte that broke the sequence
            continue;
        }
        // Example: U+1F600 less 0x10000 is 0xF600; its upper ten bits give D83D and its lower ten
        // give DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            put(static_cast<char16_t>(0xD800 + (cp >> 10)));
            put(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            put(static_cast<char16_t>(cp));
        }
        i = j;
    }
    return count;
}

// Windows-1252 bytes 0x80-0x9F. The code page leaves five of them undefined: those alone
// become U+FFFD, so one stray byte costs one character and never the text around it.
constexpr char16_t k1252High[32] = {0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD,
                                    0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178};

// The byte order is spelled out to match char16_t in memory. Plain "UTF-16" would leave the order
// and a byte order mark to iconv.
const char* Utf16Charset() {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return "UTF-16BE";
#else
    return "UTF-16LE";
#endif
}

bool SameCharset(const char* a, const char* b) {
    return strcasecmp(a, b) == 0;
}

const char* LocaleCharset() {
    // Depends on the locale the process has set. The pointer belongs to the C library and a later
    // nl_langinfo or setlocale call may overwrite it, so it should be used at once and not stored.
    const char* cs = nl_langinfo(CODESET);
    return (cs && *cs) ? cs : "ANSI_X3.4-1968";
}

bool LocaleIsUtf8() {
    const char* cs = LocaleCharset();
    return SameCharset(cs, "UTF-8") || SameCharset(cs, "UTF8");
}

// Owns one conversion descriptor and closes it on scope exit. Copying is deleted because two
// owners would close the same descriptor twice. Callers must test valid(), since an unknown
// charset shows up only as the value -1 from iconv_open.
class Iconv {
public:
    Iconv(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
    ~Iconv() {
        if (valid())
            iconv_close(cd_);
    }
    Iconv(const Iconv&) = delete;
    Iconv& operator=(const Iconv&) = delete;
    bool valid() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
    iconv_t get() const { return cd_; }

private:
    iconv_t cd_;
};

// Owned result of a decoding.
struct Units {
    // Not necessarily terminated: the iconv, UTF-8 and single-byte decoders write no trailing
    // zero. Readers must go by length.
    std::unique_ptr<char16_t[]> data;
    int length = 0;
};

// Decodes through iconv. Invalid input bytes become U+FFFD. Returns 1, 0 on failure,
// -1 when the charset is unknown.
int IconvDecode(const char* charset, const char* bytes, size_t n, Units& result) {
    Iconv cd(Utf16Charset(), charset);
    // -1 is kept apart from 0 so that a caller can try another name for the charset, which would
    // be pointless after a lack of memory.
    if (!cd.valid())
        return -1;
    // A first guess of one unit per input byte plus some room; a charset that needs more is
    // handled by the retry at the end of the loop.
    size_t capacity = n + 16;
    for (;;) {
        result.data.reset(new (std::nothrow) char16_t[capacity]);
        if (!result.data)
            return 0;
        char* in = const_cast<char*>(bytes);
        size_t inLeft = n;
        char* out = reinterpret_cast<char*>(result.data.get());
        size_t outLeft = capacity * sizeof(char16_t);
        bool tooSmall = false;
        // Puts the descriptor back into its initial shift state. It matters on a retry, which
        // decodes the input again from the first byte and must not inherit the state the failed
        // attempt ended in.
        iconv(cd.get(), nullptr, nullptr, nullptr, nullptr);
        while (inLeft > 0) {
            // Any result but -1 means that the whole input was consumed.
            if (iconv(cd.get(), &in, &inLeft, &out, &outLeft) != static_cast<size_t>(-1))
                break;
            if (errno == E2BIG) {
                tooSmall = true;
                break;
            }
            // EILSEQ is an invalid sequence and EINVAL one cut off by the end of the input. Both
            // are replaced here, so a truncated last character does not lose the text before it.
            if (errno == EILSEQ || errno == EINVAL) {
                if (outLeft < sizeof(char16_t)) {
                    tooSmall = true;
                    break;
                }
                char16_t replacement = 0xFFFD;
                memcpy(out, &replacement, sizeof replacement);
                out += sizeof replacement;
                outLeft -= sizeof replacement;
                // Only one byte is skipped, so decoding resumes at the very next one, which may
                // begin a valid character.
                ++in;
                --inLeft;
                continue;
            }
            return 0;
        }
        if (!tooSmall) {
            // The units written are the capacity less what is left. With room for 20 units and 10
            // bytes left, the length is (40 - 10) / 2 = 15.
            result.length = static_cast<int>((capacity * sizeof(char16_t) - outLeft) / sizeof(char16_t));
            return 1;
        }
        // Nothing of the failed attempt is kept: the next round allocates twice the room and
        // starts over. The limit keeps the length within an int.
        capacity *= 2;
        if (capacity > static_cast<size_t>(INT_MAX))
            return 0;
    }
}

// The iconv name of a code page; nullptr for those decoded without iconv.
std::string CodePageCharset(unsigned codePage) {
    // A number without an entry here still gets a name, such as "CP1250" for 1250. Whether iconv
    // knows that name shows only when IconvDecode opens it.
    switch (codePage) {
        case 20127:
            return "ASCII";
        case 1200:
            return "UTF-16LE";
        case 1201:
            return "UTF-16BE";
        case 20866:
            return "KOI8-R";
        case 21866:
            return "KOI8-U";
        case 51932:
            return "EUC-JP";
        case 51949:
            return "EUC-KR";
        case 54936:
            return "GB18030";
        default:
            break;
    }
    // The sixteen numbers map in order to the parts of ISO 8859: 28605 - 28590 = 15 gives
    // "ISO-8859-15".
    if (codePage >= 28591 && codePage <= 28606)
        return "ISO-8859-" + std::to_string(codePage - 28590);
    return "CP" + std::to_string(codePage);
}

enum class Decoder { Utf8, Latin1, Cp1252, Iconv };

// Decodes n bytes in a code page. Returns 1, 0 on failure, -1 for an unknown code page.
// Fast decoders write straight into the target once its size is known.
int DecodeCodePageBytes(const char* bytes, size_t n, unsigned codePage, Units& result) {
    std::string charset;
    Decoder decoder = Decoder::Iconv;
    if (codePage == kCodePageUtf8) {
        decoder = Decoder::Utf8;
    } else if (codePage == kCodePage1252) {
        decoder = Decoder::Cp1252;
    } else if (codePage == 28591) {
        decoder = Decoder::Latin1;
    } else if (codePage == kCodePageAnsi) {
        // The ANSI code page means the charset of the current locale. UTF-8 locales take the
        // built-in decoder, others go to iconv under the name the locale reports.
        if (LocaleIsUtf8()) {
            decoder = Decoder::Utf8;
        } else {
            charset = LocaleCharset();
        }
    } else {
        charset = CodePageCharset(codePage);
    }
    // Keeps the int unit counts below from overflowing, as the direct decoders produce at most one
    // unit per byte.
    if (n > static_cast<size_t>(INT_MAX / 2))
        return 0;
    const auto* s = reinterpret_cast<const unsigned char*>(bytes);
    switch (decoder) {
        case Decoder::Utf8: {
            // The first pass only measures and the second writes, so the buffer is allocated once
            // and at the size needed.
            int count = DecodeUtf8Units(s, n, nullptr);
            result.data.reset(new (std::nothrow) char16_t[static_cast<size_t>(count) + 1]);
            if (!result.data)
                return 0;
            result.length = DecodeUtf8Units(s, n, result.data.get());
            return 1;
        }
        case Decoder::Latin1:
        case Decoder::Cp1252: {
            result.data.reset(new (std::nothrow) char16_t[n + 1]);
            if (!result.data)
                return 0;
            // One unit per byte. Latin-1 values equal their code points, and code page 1252
            // differs from that only in 80 to 9F, where byte 80 becomes U+20AC.
            for (size_t i = 0; i < n; ++i) {
                unsigned char c = s[i];
                result.data[i] =
                    (decoder == Decoder::Cp1252 && c >= 0x80 && c <= 0x9F) ? k1252High[c - 0x80] : c;
            }
            result.length = static_cast<int>(n);
            return 1;
        }
        case Decoder::Iconv:
            break;
    }
    int r = IconvDecode(charset.c_str(), bytes, n, result);
    // Only an unknown name (-1) is retried, not a failed decoding. The ANSI case is left out
    // because its charset came from the locale and not from a number.
    if (r < 0 && codePage != kCodePageAnsi) {
        // The Windows names of some code pages are spelled differently in iconv.
        r = IconvDecode(("WINDOWS-" + std::to_string(codePage)).c_str(), bytes, n, result);
    }
    return r;
}

// --- Charsets by name ---

// A charset name as a document or a header spells it, trimmed and in lower case; empty when
// it holds anything no charset name does (iconv would take a "/" for its own options).
std::string CharsetKey(std::string_view name) {
    while (!name.empty() && (name.front() == ' ' || name.front() == '\t'))
        name.remove_prefix(1);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
        name.remove_suffix(1);
    // The empty result stands for "not a charset name", which DecodeCharset turns into -1.
    if (name.empty() || name.size() > 64)
        return {};
    std::string key;
    for (char c : name) {
        // Lowered by hand so that the result does not depend on the locale, as tolower would.
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                             c == '.' || c == ':' || c == '+';
        if (!allowed)
            return {};
        key += c;
    }
    return key;
}

bool KeyIsOneOf(const std::string& key, std::initializer_list<const char*> names) {
    // The comparison is exact, so the listed names must be in lower case, the form CharsetKey
    // returns.
    for (const char* name : names) {
        if (key == name)
            return true;
    }
    return false;
}

// UTF-16 from byte text (one byte in the low half of each unit); order 1 is little-endian,
// 2 big-endian, 0 not known. A byte order mark decides over order and is dropped. With no
// mark and no order, a zero second byte means little-endian (how "<" looks in it), else
// big-endian. A lone surrogate or a last odd byte becomes U+FFFD.
int DecodeUtf16Bytes(const char16_t* units, int count, int order, Units& result) {
    int at = 0;
    if (count >= 2 && units[0] == 0xFF && units[1] == 0xFE) {
        order = 1;
        at = 2;
    } else if (count >= 2 && units[0] == 0xFE && units[1] == 0xFF) {
        order = 2;
        at = 2;
    } else if (order == 0) {
        // Example: the bytes 3C 00 have a non-zero first and a zero second byte, so the order is
        // little-endian and they read as U+003C. With fewer than two bytes the result is
        // big-endian.
        order = count >= 2 && units[0] != 0 && units[1] == 0 ? 1 : 2;
    }
    // Rounded up so that an odd last byte gets a unit of its own: three bytes without a mark give
    // two units, the second of them U+FFFD.
    const int length = (count - at + 1) / 2;
    result.data.reset(new (std::nothrow) char16_t[static_cast<size_t>(length) + 1]);
    if (!result.data)
        return 0;
    char16_t* out = result.data.get();
    for (int i = 0; i < length; ++i) {
        const int first = at + 2 * i;
        if (first + 1 >= count) {
            out[i] = 0xFFFD;
            break;
        }
        const char16_t a = units[first] & 0xFF, b = units[first + 1] & 0xFF;
        out[i] = static_cast<char16_t>(order == 1 ? (b << 8) | a : (a << 8) | b);
    }
    // A second pass over the assembled units: a valid pair is stepped over as a whole, and any
    // surrogate left without its partner is replaced.
    for (int i = 0; i < length; ++i) {
        if (IsHighSurrogate(out[i]) && i + 1 < length && IsLowSurrogate(out[i + 1]))
            ++i;
        else if (IsHighSurrogate(out[i]) || IsLowSurrogate(out[i]))
            out[i] = 0xFFFD;
    }
    result.length = length;
    // A byte order mark spelled in the named order is dropped too.
    if (length > 0 && out[0] == 0xFEFF) {
        memmove(out, out + 1, static_cast<size_t>(length - 1) * sizeof(char16_t));
        result.length = length - 1;
    }
    return 1;
}

// ICU's converters write U+001A for some undefined bytes; the text gets U+FFFD for each.
void ReplaceUndefined(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                      UConverterCallbackReason reason, UErrorCode* error) {
    // ICU lists the reasons that concern input bytes (unassigned, illegal, irregular) first, so a
    // single comparison separates them from the life-cycle calls.
    if (reason > UCNV_IRREGULAR)
        return;  // a reset, close or clone: nothing to write
    *error = U_ZERO_ERROR;
    static const UChar kReplacement = 0xFFFD;
    // The error had to be cleared beforehand: ICU functions return at once when handed a failed
    // code, and the conversion would stop at the first bad byte.
    ucnv_cbToUWriteUChars(args, &kReplacement, 1, 0, error);
}

// Decodes through ICU, whose alias tables know the names iconv does not ("x-sjis",
// "ks_c_5601-1987", "x-mac-roman" ...). Returns 1, 0 on failure, -1 for an unknown name.
int IcuDecode(const char* charset, const char* bytes, size_t n, Units& result) {
    UErrorCode error = U_ZERO_ERROR;
    UConverter* converter = ucnv_open(charset, &error);
    if (U_FAILURE(error) || !converter)
        return -1;
    // Installed before the measuring call, so that both conversions apply the same replacement and
    // arrive at the same length.
    ucnv_setToUCallBack(converter, ReplaceUndefined, nullptr, nullptr, nullptr, &error);
    int32_t length = 0;
    if (U_SUCCESS(error)) {
        // With no room at all this call only reports the length needed. ICU signals that as an
        // overflow, or as a missing terminator when the length is zero; both are expected here and
        // cleared.
        length = ucnv_toUChars(converter, nullptr, 0, bytes, static_cast<int32_t>(n), &error);
        if (error == U_BUFFER_OVERFLOW_ERROR || error == U_STRING_NOT_TERMINATED_WARNING)
            error = U_ZERO_ERROR;
    }
    int r = 0;
    if (U_SUCCESS(error) && length >= 0) {
        result.data.reset(new (std::nothrow) char16_t[static_cast<size_t>(length) + 1]);
        if (result.data) {
            // The extra unit leaves room for the terminator ICU adds. The call starts from the
            // converter's reset state, so the measuring pass does not affect it.
            result.length = ucnv_toUChars(converter, result.data.get(), length + 1, bytes,
                                          static_cast<int32_t>(n), &error);
            r = U_SUCCESS(error) ? 1 : 0;
        }
    }
    // The converter has to be closed however the decoding went, so after a successful open there
    // is no return before this point.
    ucnv_close(converter);
    return r;
}

// --- 8-bit encoding ---

int Utf8Length(const char16_t* text, int count) {
    // Must follow the same rules as WriteUtf8, because Utf8() allocates exactly this many bytes. A
    // lone surrogate counts three bytes in both, and a valid pair counts four.
    int bytes = 0;
    for (int i = 0; i < count; ++i) {
        char16_t u = text[i];
        if (u < 0x80) {
            bytes += 1;
        } else if (u < 0x800) {
            bytes += 2;
        } else if (IsHighSurrogate(u) && i + 1 < count && IsLowSurrogate(text[i + 1])) {
            bytes += 4;
            ++i;
        } else {
            bytes += 3;
        }
    }
    return bytes;
}

// Writes the UTF-8 of count units; the caller provides room (Utf8Length bytes).
char* WriteUtf8(const char16_t* text, int count, char* out) {
    for (int i = 0; i < count; ++i) {
        // A lone surrogate keeps its own value and goes out as three bytes. DecodeUtf8Units
        // rejects such bytes, so a text with one does not survive the way there and back.
        uint32_t cp = text[i];
        if (IsHighSurrogate(text[i]) && i + 1 < count && IsLowSurrogate(text[i + 1])) {
            // D83D DE00 becomes 0x1F600 again, and the loop steps over the low unit that was used
            // up here.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00u);
            ++i;
        }
        if (cp < 0x80) {
            *out++ = static_cast<char>(cp);
        } else if (cp < 0x800) {
            *out++ = static_cast<char>(0xC0 | (cp >> 6));
            *out++ = static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            *out++ = static_cast<char>(0xE0 | (cp >> 12));
            *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            *out++ = static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            *out++ = static_cast<char>(0xF0 | (cp >> 18));
            *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            *out++ = static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

// Converts to the locale's charset into out (outSize bytes, terminator included).
// Units the charset cannot represent become '?' and set *lossy. Returns the byte count,
// or -1 when the charset is unusable or the output did not fit.
int EncodeAnsi(const char16_t* text, int count, char* out, int outSize, bool* lossy) {
    if (lossy)
        *lossy = false;
    if (outSize <= 0)
        return -1;
    // UTF-8 needs no iconv and is never lossy here, but it is all or nothing: text that does not
    // fit together with its terminator gives -1 and writes nothing.
    if (LocaleIsUtf8()) {
        if (Utf8Length(text, count) > outSize - 1)
            return -1;
        char* end = WriteUtf8(text, count, out);
        *end = 0;
        return static_cast<int>(end - out);
    }
    Iconv cd(LocaleCharset(), Utf16Charset());
    if (!cd.valid())
        return -1;
    char* in = reinterpret_cast<char*>(const_cast<char16_t*>(text));
    size_t inLeft = static_cast<size_t>(count) * sizeof(char16_t);
    char* o = out;
    // One byte is held back for the terminator. It is a single byte, which the charset of a locale
    // allows.
    size_t outLeft = static_cast<size_t>(outSize - 1);
    while (inLeft > 0) {
        if (iconv(cd.get(), &in, &inLeft, &o, &outLeft) != static_cast<size_t>(-1))
            break;
        // The charset has no form for this character, or a high surrogate stands alone at the end.
        // Other errors, such as a full output, end the call with -1 below.
        if (errno == EILSEQ || errno == EINVAL) {
            if (outLeft < 1)
                return -1;
            *o++ = '?';
            --outLeft;
            const char16_t* unit = reinterpret_cast<const char16_t*>(in);
            // A pair is skipped as a whole so that it leaves one '?' and not two; a lone surrogate
            // or an ordinary unit takes two bytes.
            size_t skip = (IsHighSurrogate(*unit) && inLeft >= 4 && IsLowSurrogate(unit[1])) ? 4 : 2;
            in += skip;
            inLeft -= std::min(skip, inLeft);
            if (lossy)
                *lossy = true;
            continue;
        }
        return -1;
    }
    // Flush any shift state of stateful charsets.
    if (iconv(cd.get(), nullptr, nullptr, &o, &outLeft) == static_cast<size_t>(-1))
        return -1;
    *o = 0;
    return static_cast<int>(o - out);
}

// --- Formatting ---

enum class Size { Default, Char, Short, Long, LongLong, Size, IntMax, PtrDiff, LongDouble };

// One conversion: %[flags][width][.precision][size]conv.
struct Directive {
    // Flags may come in any order and may repeat, as ReadDirective merely switches them on.
    bool left = false;       // -
    bool plus = false;       // +
    bool space = false;      // ' '
    bool alternate = false;  // #
    bool zero = false;       // 0
    // -1 means that no width or precision was given. A precision of 0 is different: it empties a
    // zero integer and cuts a string to nothing.
    int width = -1;
    int precision = -1;
    Size size = Size::Default;
    bool narrow = false;  // h on c/s
    bool wide = false;    // l or w on c/s
    char16_t conv = 0;
};

// A width or precision written as digits, held below kMaxFieldWidth.
int ReadCount(const char16_t*& p) {
    int count = 0;
    while (*p >= u'0' && *p <= u'9') {
        // The cap is applied at every digit, not at the end, so even a very long run of digits
        // cannot overflow the count.
        count = std::min(count * 10 + (*p - u'0'), kMaxFieldWidth);
        ++p;
    }
    return count;
}

// The size prefix: h hh l ll w q L z j t I I32 I64.
const char16_t* ReadSize(const char16_t* p, Directive& directive) {
    if (*p == u'h' || *p == u'l') {
        // "hh" and "ll" are told from "h" and "l" by a second equal letter. The narrow and wide
        // marks are set as well, since for c and s the prefix selects the text type and not an
        // integer size.
        bool doubled = p[1] == *p;
        directive.narrow = *p == u'h';
        directive.wide = *p == u'l';
        directive.size =
            directive.narrow ? (doubled ? Size::Char : Size::Short) : (doubled ? Size::LongLong : Size::Long);
        return p + (doubled ? 2 : 1);
    }
    if (*p == u'I') {
        if (p[1] == u'6' && p[2] == u'4') {
            directive.size = Size::LongLong;
            return p + 3;
        }
        // "I32" leaves the default size, which reads an int. An "I" with neither number after it
        // means an argument of pointer size.
        if (p[1] == u'3' && p[2] == u'2')
            return p + 3;
        directive.size = Size::Size;
        return p + 1;
    }
    static constexpr struct {
        char16_t letter;
        Size size;
    } kLetters[] = {{u'w', Size::Default}, {u'q', Size::LongLong}, {u'L', Size::LongDouble},
                    {u'z', Size::Size},    {u'j', Size::IntMax},   {u't', Size::PtrDiff}};
    // "w" leaves the integer size alone and only marks c and s as wide. A character that is no
    // prefix is not consumed and becomes the conversion letter.
    for (const auto& letter : kLetters) {
        if (*p == letter.letter) {
            directive.size = letter.size;
            directive.wide = *p == u'w';
            return p + 1;
        }
    }
    return p;
}

// Reads the directive that follows a '%' (p points behind it), taking the arguments of "*"
// widths and precisions. Returns the position behind the conversion letter, or at the
// terminator when the format ends inside the directive (directive.conv is then 0).
const char16_t* ReadDirective(const char16_t* p, va_list& ap, Directive& directive) {
    // The flags must be taken before the width: a zero in front of it is the zero flag, so "%08d"
    // reads as flag 0 and width 8.
    for (;; ++p) {
        if (*p == u'-')
            directive.left = true;
        else if (*p == u'+')
            directive.plus = true;
        else if (*p == u' ')
            directive.space = true;
        else if (*p == u'#')
            directive.alternate = true;
        else if (*p == u'0')
            directive.zero = true;
        else
            break;
    }
    if (*p == u'*') {
        int width = va_arg(ap, int);
        // As in C, a negative "*" width means left alignment. INT_MIN cannot be negated in an int,
        // so it becomes INT_MAX before the cap is applied.
        if (width < 0) {
            directive.left = true;
            width = width == INT_MIN ? INT_MAX : -width;
        }
        // Beyond any capacity Format accepts; keeps a wild width from allocating gigabytes.
        directive.width = std::min(width, kMaxFieldWidth);
        ++p;
    } else if (*p >= u'0' && *p <= u'9') {
        directive.width = ReadCount(p);
    }
    if (*p == u'.') {
        ++p;
        if (*p == u'*') {
            int precision = va_arg(ap, int);
            // A negative "*" precision counts as none given, which is also the C rule.
            directive.precision = precision < 0 ? -1 : std::min(precision, kMaxFieldWidth);
            ++p;
        } else {
            // A dot without digits reads as precision 0, because ReadCount returns 0 when there is
            // nothing to read.
            directive.precision = ReadCount(p);
        }
    }
    p = ReadSize(p, directive);
    directive.conv = *p;
    // At the terminator the position does not advance; otherwise FormatInto would go on reading
    // behind the end of the format.
    return *p ? p + 1 : p;
}

// The integer argument of a size, widened: signed for d and i, unsigned for the others.
template <bool Signed>
auto ReadInteger(va_list& ap, Size size) {
    using Int = std::conditional_t<Signed, int, unsigned>;
    using Char = std::conditional_t<Signed, signed char, unsigned char>;
    using Short = std::conditional_t<Signed, short, unsigned short>;
    using Long = std::conditional_t<Signed, long, unsigned long>;
    using LongLong = std::conditional_t<Signed, long long, unsigned long long>;
    using Sized = std::conditional_t<Signed, ptrdiff_t, size_t>;
    using Max = std::conditional_t<Signed, intmax_t, uintmax_t>;
    // The type fetched must match what the caller passed, or later arguments are read from the
    // wrong place. Char and short arrive promoted to int and are cut back here, so "%hhd" of 300
    // prints 44.
    switch (size) {
        case Size::Char:
            return static_cast<LongLong>(static_cast<Char>(va_arg(ap, Int)));
        case Size::Short:
            return static_cast<LongLong>(static_cast<Short>(va_arg(ap, Int)));
        case Size::Long:
            return static_cast<LongLong>(va_arg(ap, Long));
        case Size::LongLong:
            return va_arg(ap, LongLong);
        case Size::Size:
        case Size::PtrDiff:
            return static_cast<LongLong>(va_arg(ap, Sized));
        case Size::IntMax:
            return static_cast<LongLong>(va_arg(ap, Max));
        default:
            return static_cast<LongLong>(va_arg(ap, Int));
    }
}

void AppendPadded(std::u16string& out, const char16_t* text, size_t count, int width, bool left) {
    // The width counts UTF-16 units, not visible characters. A width of -1, or one not larger than
    // the text, adds no padding; text is never cut here.
    size_t pad = width > 0 && static_cast<size_t>(width) > count ? static_cast<size_t>(width) - count : 0;
    if (!left)
        out.append(pad, u' ');
    out.append(text, count);
    if (left)
        out.append(pad, u' ');
}

// A number's field: sign and radix prefix, then the digits, padded to the width with spaces
// (left or right) or, when zeroPad, with zeros between the prefix and the digits.
void AppendNumberField(std::u16string& out, std::string_view prefix, std::string_view digits,
                       const Directive& directive, bool zeroPad) {
    // Example: "%#06x" of 255 has prefix "0x" and digits "ff", four characters in all, so two
    // zeros go between them and give "0x00ff". With the left flag the zeros are dropped and spaces
    // follow the number.
    size_t count = prefix.size() + digits.size();
    size_t pad =
        directive.width > 0 && static_cast<size_t>(directive.width) > count ? directive.width - count : 0;
    if (!directive.left && !zeroPad)
        out.append(pad, u' ');
    out.append(prefix.begin(), prefix.end());
    if (!directive.left && zeroPad)
        out.append(pad, u'0');
    out.append(digits.begin(), digits.end());
    if (directive.left)
        out.append(pad, u' ');
}

void AppendInteger(std::u16string& out, const Directive& directive, bool negative,
                   unsigned long long magnitude) {
    char lower = static_cast<char>(directive.conv | 0x20);
    // Setting bit 0x20 lowers the conversion letter, so "x" and "X" share a base; what is neither
    // x nor o prints in decimal.
    int base = lower == 'x' ? 16 : lower == 'o' ? 8 : 10;
    char buffer[64];
    std::string digits(buffer, std::to_chars(buffer, buffer + sizeof buffer, magnitude, base).ptr);
    if (directive.conv == u'X')
        std::transform(digits.begin(), digits.end(), digits.begin(), UpperAscii);
    // As in C, a zero printed with precision 0 has no digits at all; only a sign, the padding or
    // the octal zero below can remain.
    if (directive.precision == 0 && magnitude == 0)
        digits.clear();
    // The precision is a minimum number of digits: "%.5d" of 42 gives "00042".
    if (directive.precision > 0 && digits.size() < static_cast<size_t>(directive.precision))
        digits.insert(0, static_cast<size_t>(directive.precision) - digits.size(), '0');
    // The octal "#" form only promises a leading zero, so nothing is added when the precision has
    // already brought one. It comes after the precision step for that reason.
    if (directive.alternate && base == 8 && (digits.empty() || digits[0] != '0'))
        digits.insert(0, 1, '0');
    std::string prefix;
    bool isSigned = directive.conv == u'd' || directive.conv == u'i';
    if (negative)
        prefix = "-";
    else if (isSigned && directive.plus)
        prefix = "+";
    else if (isSigned && directive.space)
        prefix = " ";
    if (directive.alternate && base == 16 && magnitude != 0)
        prefix += directive.conv == u'X' ? "0X" : "0x";
    // An explicit precision turns the zero flag off, as in C: "%08.3d" of 5 is padded with spaces,
    // to "     005".
    AppendNumberField(out, prefix, digits, directive, directive.zero && directive.precision < 0);
}

// The digits of a finite or infinite magnitude in one style, growing the buffer as needed.
template <typename Float, typename... Precision>
std::string FloatDigits(Float magnitude, std::chars_format style, Precision... precision) {
    std::string digits(128, '\0');
    // to_chars reports a lack of room instead of writing past the end. In fixed style 1e308 with
    // six decimals takes 316 characters, so the buffer goes from 128 to 256 to 512.
    for (;;) {
        auto [end, error] =
            std::to_chars(digits.data(), digits.data() + digits.size(), magnitude, style, precision...);
        if (error == std::errc()) {
            digits.resize(static_cast<size_t>(end - digits.data()));
            return digits;
        }
        digits.resize(digits.size() * 2);
    }
}

template <typename Float>
void AppendFloat(std::u16string& out, const Directive& directive, Float value) {
    char lower = static_cast<char>(directive.conv | 0x20);
    // signbit also sees the sign of negative zero, which a comparison with 0 would miss; "%f" of
    // -0.0 prints "-0.000000".
    bool negative = std::signbit(value);
    Float magnitude = negative ? -value : value;
    bool finite = std::isfinite(magnitude);
    // The usual default of six digits does not apply to "%a": there the missing precision stays
    // -1, and the shortest exact hexadecimal form is written.
    int precision = directive.precision < 0 && lower != 'a' ? 6 : directive.precision;
    std::string digits;
    if (lower == 'f') {
        digits = FloatDigits(magnitude, std::chars_format::fixed, precision);
    } else if (lower == 'e') {
        digits = FloatDigits(magnitude, std::chars_format::scientific, precision);
    } else if (lower == 'a') {
        digits = precision < 0 ? FloatDigits(magnitude, std::chars_format::hex)
                               : FloatDigits(magnitude, std::chars_format::hex, precision);
    } else if (!directive.alternate || !finite) {
        digits = FloatDigits(magnitude, std::chars_format::general, precision);
    } else {
        // %#g keeps its trailing zeros: the style %g would choose, without the trimming.
        int significant = std::max(precision, 1);
        // The exponent is read from the rounded form because rounding can change it: 9.9999996 at
        // six digits becomes "1.00000e+01", so its exponent is 1 and the fixed form is "10.0000".
        std::string scientific = FloatDigits(magnitude, std::chars_format::scientific, significant - 1);
        int exponent = atoi(scientific.c_str() + scientific.find('e') + 1);
        digits = exponent >= -4 && exponent < significant
                     ? FloatDigits(magnitude, std::chars_format::fixed, significant - 1 - exponent)
                     : scientific;
    }
    // The "#" flag promises a decimal point even with no digits behind it. It goes before the
    // exponent if there is one, so "%#.0e" of 1 gives "1.e+00".
    if (directive.alternate && finite && digits.find('.') == std::string::npos)
        digits.insert(std::min(digits.find_first_of("ep"), digits.size()), 1, '.');
    std::string prefix = negative ? "-" : directive.plus ? "+" : directive.space ? " " : "";
    // to_chars writes hexadecimal digits without the "0x", so it is added to the prefix, where
    // zero padding lands behind it.
    if (lower == 'a' && finite)
        prefix += "0x";
    if (directive.conv != lower) {
        for (std::string* text : {&digits, &prefix})
            std::transform(text->begin(), text->end(), text->begin(), UpperAscii);
    }
    // Infinities and NaN are padded with spaces even under the zero flag, because "000inf" would
    // be no number.
    AppendNumberField(out, prefix, digits, directive, directive.zero && finite);
}

// The program's printf over char16_t. %s/%ls take char16_t text, %hs/%S 8-bit UTF-8 text,
// %c a char16_t, %hc/%C a char. Numbers are written as the C library's printf writes them.
void FormatInto(std::u16string& out, const char16_t* format, va_list& ap) {
    const char16_t* p = format;
    while (*p) {
        if (*p != u'%') {
            // Plain text between directives is copied as one run and not unit by unit.
            const char16_t* run = p;
            while (*p && *p != u'%')
                ++p;
            out.append(run, static_cast<size_t>(p - run));
            continue;
        }
        // The start of the directive is remembered so that one that is unknown or cut off can be
        // copied to the output as it was written.
        const char16_t* start = p++;
        if (*p == u'%') {
            out.push_back(u'%');
            ++p;
            continue;
        }
        Directive directive;
        // Arguments for "*" are taken in here, before the value itself; that is the order in which
        // the caller passed them.
        p = ReadDirective(p, ap, directive);
        switch (directive.conv) {
            case 0:
                out.append(start, static_cast<size_t>(p - start));
                break;
            case u'd':
            case u'i': {
                long long v = ReadInteger<true>(ap, directive.size);
                auto magnitude = static_cast<unsigned long long>(v);
                // The magnitude is built in unsigned arithmetic, where 0 - magnitude is defined
                // even for the smallest long long, which has no positive counterpart.
                AppendInteger(out, directive, v < 0, v < 0 ? 0 - magnitude : magnitude);
                break;
            }
            case u'u':
            case u'x':
            case u'X':
            case u'o':
                AppendInteger(out, directive, false, ReadInteger<false>(ap, directive.size));
                break;
            case u'e':
            case u'E':
            case u'f':
            case u'F':
            case u'g':
            case u'G':
            case u'a':
            case u'A':
                if (directive.size == Size::LongDouble)
                    AppendFloat(out, directive, va_arg(ap, long double));
                else
                    AppendFloat(out, directive, va_arg(ap, double));
                break;
            case u'p':
                // A pointer prints as "%#x" would print it, with width and flags still in force;
                // null prints as "(nil)".
                if (void* pointer = va_arg(ap, void*)) {
                    directive.conv = u'x';
                    directive.alternate = true;
                    AppendInteger(out, directive, false, reinterpret_cast<uintptr_t>(pointer));
                } else {
                    AppendPadded(out, u"(nil)", 5, directive.width, directive.left);
                }
                break;
            case u'c':
            case u'C': {
                char16_t unit;
                // "c" is wide unless an h precedes it, while "C" is eight-bit unless an l or w
                // does. The strings below follow the same pattern.
                if ((directive.conv == u'c' && directive.narrow) ||
                    (directive.conv == u'C' && !directive.wide)) {
                    // The cast drops the sign extension of a plain char, so byte E9 becomes U+00E9
                    // and not U+FFE9.
                    unit = static_cast<unsigned char>(va_arg(ap, int));
                } else {
                    unit = static_cast<char16_t>(va_arg(ap, int));
                }
                AppendPadded(out, &unit, 1, directive.width, directive.left);
                break;
            }
            case u's':
            case u'S': {
                bool eightBit = (directive.conv == u's' && directive.narrow) ||
                                (directive.conv == u'S' && !directive.wide);
                if (eightBit) {
                    const char* s = va_arg(ap, const char*);
                    if (!s)
                        s = "(null)";
                    // The precision counts bytes here, and strnlen reads no further than that, so
                    // text with a precision needs no terminator. A cut in the middle of a UTF-8
                    // sequence leaves U+FFFD at the end.
                    size_t n = directive.precision >= 0 ? strnlen(s, static_cast<size_t>(directive.precision))
                                                        : strlen(s);
                    const auto* b = reinterpret_cast<const unsigned char*>(s);
                    std::u16string units(static_cast<size_t>(DecodeUtf8Units(b, n, nullptr)), u'\0');
                    DecodeUtf8Units(b, n, units.data());
                    AppendPadded(out, units.data(), units.size(), directive.width, directive.left);
                } else {
                    const char16_t* s = va_arg(ap, const char16_t*);
                    if (!s)
                        s = u"(null)";
                    size_t n = 0;
                    // The precision counts units and is tested after s[n], so in contrast to the
                    // eight-bit case one unit behind the limit is still read.
                    while (s[n] && (directive.precision < 0 || n < static_cast<size_t>(directive.precision)))
                        ++n;
                    AppendPadded(out, s, n, directive.width, directive.left);
                }
                break;
            }
            case u'n':
                // Writing through a format is never wanted; the argument is consumed.
                (void)va_arg(ap, void*);
                break;
            default:
                // An unknown conversion is copied as written and takes no argument for its value,
                // so the directives after it still meet their own arguments.
                out.append(start, static_cast<size_t>(p - start));
                break;
        }
    }
}

// Long texts grow in larger steps. The comparisons are strict, so a capacity of exactly 10240
// still grows by 260 and the first one above it by 10240.
int FormatStep(int capacity) {
    if (capacity > 409600)
        return 409600;
    if (capacity > 102400)
        return 102400;
    if (capacity > 10240)
        return 10240;
    return 260;
}

}  // namespace

// --- Free helpers ---

int TextLength(const char16_t* text) {
    if (!text)
        return 0;
    const char16_t* p = text;
    while (*p)
        ++p;
    return static_cast<int>(p - text);
}

const char16_t* CharNext(const char16_t* p) {
    // At the terminator the position does not move, so loops over a text must test *p themselves
    // or they never end.
    if (!p || !*p)
        return p;
    p += (IsHighSurrogate(p[0]) && IsLowSurrogate(p[1])) ? 2 : 1;
    // Marks after the base character belong to it: from "e" followed by U+0301 and "x", one step
    // goes two units ahead and lands on "x".
    while (*p) {
        UChar32 c = CodePointAt(p);
        if (!IsCombiningMark(c))
            break;
        p += c >= 0x10000 ? 2 : 1;
    }
    return p;
}

// --- Construction ---

WideString::WideString() : WideString(DefaultCapacity) {}

WideString::WideString(int capacity) {
    // The capacity counts the terminator, so the smallest useful buffer is one unit that holds
    // just the zero.
    if (capacity < 1)
        capacity = 1;
    buffer_ = AllocUnits(capacity);
    if (buffer_) {
        capacity_ = capacity;
        buffer_[0] = 0;
    } else {
        // A failed request falls back to the default size, or to the shared empty unit when that
        // fails too. A caller that needs the exact size has to compare Capacity() afterwards, as
        // PercentEncode does.
        ResetToDefault();
    }
}

WideString::WideString(const char16_t* text) : WideString() {
    // The default buffer exists already, so a short text needs no second allocation. A failed
    // Assign leaves an empty string behind; the constructor does not report it.
    Assign(text);
}

WideString::WideString(const char16_t* text, int count) : WideString() {
    Assign(text, count);
}

WideString::WideString(const WideString& other) : WideString() {
    Assign(other);
}

// Starts with no buffer (nullptr, capacity 0), which the move assignment frees as nothing.
WideString::WideString(WideString&& other) noexcept {
    *this = std::move(other);
}

WideString& WideString::operator=(const WideString& other) {
    if (this != &other)
        Assign(other);
    return *this;
}

WideString& WideString::operator=(WideString&& other) noexcept {
    // Without this check the string would free its own buffer and then take over the empty state
    // it has just set.
    if (this == &other)
        return *this;
    FreeBuffer();
    buffer_ = other.buffer_;
    capacity_ = other.capacity_;
    length_ = other.length_;
    conversion_ = std::move(other.conversion_);
    conversionCapacity_ = other.conversionCapacity_;
    conversionLength_ = other.conversionLength_;
    lineCursor_ = other.lineCursor_;
    // The block itself changes owner and stays where it is, so a token cursor pointing into it
    // remains valid in the new owner.
    tokenCursor_ = other.tokenCursor_;
    // The source has to let go of the block, or both destructors would free it. With capacity 0 it
    // can still be read, and assigning to it allocates anew.
    other.buffer_ = gEmptyUnit;
    other.capacity_ = 0;
    other.length_ = 0;
    other.conversionCapacity_ = 0;
    other.conversionLength_ = 0;
    other.lineCursor_ = 0;
    other.tokenCursor_ = nullptr;
    return *this;
}

WideString& WideString::operator=(const char16_t* text) {
    Assign(text);
    return *this;
}

WideString::~WideString() {
    FreeBuffer();
}

// --- Buffer management ---

void WideString::FreeBuffer() {
    // The shared empty unit is static memory and must never reach free().
    if (buffer_ && buffer_ != gEmptyUnit)
        free(buffer_);
    buffer_ = gEmptyUnit;
    capacity_ = 0;
    length_ = 0;
    tokenCursor_ = nullptr;
}

// Takes ownership of a malloc'ed block and frees the old one, so whatever is still needed from the
// old text must be copied first. length_ is left to the caller, and the token cursor is dropped
// because it pointed into the old block.
void WideString::TakeBuffer(char16_t* buffer, int capacity) {
    if (buffer_ && buffer_ != gEmptyUnit)
        free(buffer_);
    buffer_ = buffer;
    capacity_ = capacity;
    tokenCursor_ = nullptr;
}

// Leaves an empty text with capacity 0, in contrast to ResetToDefault, which tries to provide a
// writable buffer. ReplaceAll ends in this state when it fails.
void WideString::SetLostState() {
    FreeBuffer();
}

// Sets the capacity to exactly this value, so it also shrinks: with ten units of text, Grow(5)
// keeps the first four and the terminator.
bool WideString::Grow(int capacity) {
    if (capacity < 1)
        capacity = 1;
    int keep = std::min(length_, capacity - 1);
    char16_t* fresh;
    if (buffer_ && buffer_ != gEmptyUnit) {
        // When realloc fails, the old block is still intact, so the string keeps its text and the
        // caller decides what to do.
        fresh = static_cast<char16_t*>(realloc(buffer_, static_cast<size_t>(capacity) * sizeof(char16_t)));
        if (!fresh)
            return false;
        // Keeps TakeBuffer from freeing a block that realloc has already released or extended in
        // place.
        buffer_ = nullptr;  // now owned by fresh
    } else {
        fresh = AllocUnits(capacity);
        if (!fresh)
            return false;
    }
    fresh[keep] = 0;
    TakeBuffer(fresh, capacity);
    length_ = keep;
    return true;
}

// The common end of failed operations: the text is gone, but the string can be used again. The new
// block is allocated before the old one is freed.
void WideString::ResetToDefault() {
    char16_t* fresh = AllocUnits(DefaultCapacity);
    if (!fresh) {
        FreeBuffer();
        return;
    }
    fresh[0] = 0;
    TakeBuffer(fresh, DefaultCapacity);
    length_ = 0;
}

// --- Assignment and growth ---

int WideString::Assign(const char16_t* text) {
    return Assign(text, TextLength(text));
}

int WideString::Assign(const char16_t* text, int count) {
    // A null text empties the string, whatever the count says, while a negative count means a
    // terminated text.
    if (!text)
        count = 0;
    if (count < 0)
        count = TextLength(text);
    if (count > INT_MAX - 1) {
        ResetToDefault();
        return 0;
    }
    // An exact count is stored as it is, with any zero units inside it, and the new buffer has no
    // spare room beyond the terminator.
    if (capacity_ < count + 1) {
        // The source may live in our own buffer: copy before releasing it.
        char16_t* fresh = AllocUnits(count + 1);
        if (!fresh) {
            ResetToDefault();
            return 0;
        }
        if (count > 0)
            memcpy(fresh, text, static_cast<size_t>(count) * sizeof(char16_t));
        fresh[count] = 0;
        TakeBuffer(fresh, count + 1);
    } else {
        // memmove and not memcpy, because the source may be a later part of this very buffer, as
        // in assigning Text() + 3 to the string itself.
        if (count > 0)
            memmove(buffer_, text, static_cast<size_t>(count) * sizeof(char16_t));
        buffer_[count] = 0;
    }
    length_ = count;
    return 1;
}

int WideString::Assign(const WideString& other) {
    if (&other == this)
        return 1;
    return Assign(other.buffer_, other.length_);
}

int WideString::Assign(const WideString* other) {
    if (!other) {
        ResetToDefault();
        // The result is 1 only if the reset got a real buffer.
        return capacity_ > 0 ? 1 : 0;
    }
    return Assign(*other);
}

int WideString::AssignAnsi(const char* text, int byteCount, unsigned codePage) {
    if (!text)
        return Assign(nullptr, 0);
    // A negative count means a terminated text; with an explicit count the bytes may contain
    // zeros.
    size_t n = byteCount < 0 ? strlen(text) : static_cast<size_t>(byteCount);
    if (n == 0)
        return Assign(nullptr, 0);
    Units units;
    int r = DecodeCodePageBytes(text, n, codePage, units);
    // A code page that nobody knows is read in the locale's charset instead, so the text is kept
    // in some form. A failed decoding (0) gets no second try.
    if (r < 0 && codePage != kCodePageAnsi)
        r = DecodeCodePageBytes(text, n, kCodePageAnsi, units);
    if (r <= 0) {
        ResetToDefault();
        return 0;
    }
    // The bytes were decoded into separate memory first, so they may come from the conversion
    // buffer of this same string.
    return Assign(units.data.get(), units.length);
}

int WideString::AssignBytes(const void* bytes, int count) {
    // Null or an empty count gives an empty text and counts as success.
    if (!bytes || count <= 0)
        return Assign(nullptr, 0);
    // The old text is not carried over, so a fresh block is taken and nothing is copied, as a
    // realloc would do.
    if (capacity_ < count + 1) {
        char16_t* fresh = AllocUnits(count + 1);
        if (!fresh) {
            ResetToDefault();
            return 0;
        }
        TakeBuffer(fresh, count + 1);
    }
    const auto* b = static_cast<const unsigned char*>(bytes);
    // Each byte goes into the low half of a unit, zeros included. This is the byte text that
    // DecodeCharset and DecodeCodePage expect to find in a string.
    for (int i = 0; i < count; ++i)
        buffer_[i] = b[i];
    buffer_[count] = 0;
    length_ = count;
    return 1;
}

int WideString::AppendUnits(const char16_t* text, int count) {
    // Nothing to append counts as success and leaves the buffer and the token cursor alone.
    if (!text || count <= 0)
        return 1;
    // Checked by subtraction, so that the sum of length, count, terminator and slack cannot
    // overflow before it is compared.
    if (count > INT_MAX - length_ - 1 - kAppendSlack) {
        ResetToDefault();
        return 0;
    }
    // Example: ten units plus five more need 16 with the terminator. If the buffer is smaller than
    // that, it grows to 36.
    int needed = length_ + count + 1;
    if (capacity_ < needed) {
        // text may point into our own buffer, which realloc may move.
        bool inside = text >= buffer_ && text < buffer_ + capacity_;
        ptrdiff_t offset = text - buffer_;
        int length = length_;
        if (!Grow(needed + kAppendSlack)) {
            ResetToDefault();
            return 0;
        }
        length_ = length;
        if (inside)
            text = buffer_ + offset;
        memmove(buffer_ + length_, text, static_cast<size_t>(count) * sizeof(char16_t));
    } else {
        memmove(buffer_ + length_, text, static_cast<size_t>(count) * sizeof(char16_t));
    }
    length_ += count;
    // Written after the copy: when the string is appended to itself, the old terminator has just
    // been overwritten by the first new unit.
    buffer_[length_] = 0;
    return 1;
}

int WideString::Append(const char16_t* text) {
    return AppendUnits(text, TextLength(text));
}

int WideString::Append(const char16_t* text, int count) {
    if (count < 0)
        count = TextLength(text);
    return AppendUnits(text, count);
}

int WideString::Append(const WideString& other) {
    return AppendUnits(other.buffer_, other.length_);
}

int WideString::AppendChar(char16_t unit) {
    // Two more units are needed, one for the new unit and one for the terminator behind it.
    if (capacity_ < length_ + 2) {
        if (!Grow(length_ + 2 + kAppendSlack)) {
            ResetToDefault();
            return 0;
        }
    }
    buffer_[length_++] = unit;
    buffer_[length_] = 0;
    return 1;
}

int WideString::AppendAnsi(const char* text) {
    if (!text || !*text)
        return 1;
    Units units;
    if (DecodeCodePageBytes(text, strlen(text), kCodePageAnsi, units) <= 0) {
        // A failed append loses the text that was already there as well; callers cannot go on with
        // the old content after a 0.
        ResetToDefault();
        return 0;
    }
    return AppendUnits(units.data.get(), units.length);
}

int WideString::AppendUtf8(std::string_view text) {
    if (text.empty())
        return 1;
    Units units;
    if (DecodeCodePageBytes(text.data(), text.size(), kCodePageUtf8, units) <= 0) {
        ResetToDefault();
        return 0;
    }
    return AppendUnits(units.data.get(), units.length);
}

int WideString::AppendWithSeparator(const char16_t* text, const char16_t* separator) {
    // An empty text adds no separator either, so no stray one is left at the end. Joining "a" and
    // "" with "," gives "a", and joining "" and "b" gives "b".
    if (!text || !*text)
        return 1;
    // A null separator appends nothing and succeeds, so the texts are then joined directly.
    if (length_ > 0 && !Append(separator))
        return 0;
    return Append(text);
}

int WideString::Format(const char16_t* format, ...) {
    va_list args;
    va_start(args, format);
    int r = FormatV(format, args);
    va_end(args);
    return r;
}

int WideString::FormatV(const char16_t* format, va_list args) {
    if (!format)
        return Assign(nullptr, 0);
    // The result is built apart from buffer_, so the arguments may point into this string's own
    // text.
    std::u16string out;
    try {
        va_list ap;
        // FormatInto takes the list by reference. Where va_list is an array type, the parameter
        // has decayed to a pointer and could not bind, so a real va_list object is needed; the
        // copy also leaves the caller's list unread.
        va_copy(ap, args);
        FormatInto(out, format, ap);
        va_end(ap);
    } catch (const std::bad_alloc&) {
        ResetToDefault();
        return 0;
    } catch (const std::length_error&) {
        ResetToDefault();
        return 0;
    }
    // The capacity the step-by-step growth would reach: a result fits in capacity - 1 units.
    long long length = static_cast<long long>(out.size());
    int capacity = capacity_;
    // Example: 600 units in a buffer of 260 take the capacity to 520 and then to 780, the first
    // that holds them with the terminator. A capacity of 0 always enters the loop, so the shared
    // empty unit is never written to.
    while (length > capacity - 1) {
        if (capacity >= kFormatGiveUp) {
            ResetToDefault();
            return 0;
        }
        capacity += FormatStep(capacity);
    }
    // The old text is not needed any more, so a fresh block replaces it without copying.
    if (capacity != capacity_) {
        char16_t* fresh = AllocUnits(capacity);
        if (!fresh) {
            ResetToDefault();
            return 0;
        }
        TakeBuffer(fresh, capacity);
    }
    if (!out.empty())
        memcpy(buffer_, out.data(), out.size() * sizeof(char16_t));
    buffer_[out.size()] = 0;
    // A zero unit in the output (%c of 0) ends the text, as the terminator rule has it.
    length_ = TextLength(buffer_);
    return 1;
}

int WideString::Reserve(int capacity) {
    // Sets the exact capacity, terminator included, so a value below the current length cuts the
    // text. If there is no memory the text stays as it was.
    if (capacity < 0)
        return 0;
    if (capacity == 0)
        capacity = 1;
    return Grow(capacity) ? 1 : 0;
}

void WideString::ShrinkToFit() {
    // The strict comparison also covers the shared empty unit, whose capacity of 0 is never larger
    // than length + 1.
    if (capacity_ > length_ + 1)
        Grow(length_ + 1);
}

int WideString::SetLength(int length) {
    // The largest length accepted is two below the capacity, so 258 for a buffer of 260. Anything
    // outside the range changes nothing and returns 0. The units up to the new length must have
    // been written by the caller.
    if (length < 0 || length > capacity_ - 2)
        return 0;
    length_ = length;
    buffer_[length_] = 0;
    return 1;
}

std::string WideString::Utf8() const {
    // Utf8Length gives the exact size and WriteUtf8 adds no terminator, so the two have to agree
    // byte for byte.
    std::string out(static_cast<size_t>(Utf8Length(buffer_, length_)), '\0');
    WriteUtf8(buffer_, length_, out.data());
    return out;
}

// --- Comparison and search ---

int WideString::Compare(const char16_t* text, int count) const {
    // A null text equals an empty one; any other content compares as less than null.
    if (!text)
        return length_ == 0 ? 0 : -1;
    const char16_t* a = buffer_;
    // A negative count compares whole texts. The order is that of the unit values, so a surrogate
    // pair sorts before U+FF5E although its code point is higher. If one text ends first, its zero
    // makes it the smaller one.
    for (int i = 0; count < 0 || i < count; ++i) {
        if (a[i] != text[i])
            return a[i] < text[i] ? -1 : 1;
        if (a[i] == 0)
            break;
    }
    return 0;
}

int WideString::CompareNoCase(const char16_t* text, int count) const {
    if (!text)
        return length_ == 0 ? 0 : -1;
    const char16_t* a = buffer_;
    for (int i = 0; count < 0 || i < count; ++i) {
        // Both sides are folded before they are ordered, so the result is the order of the folded
        // units and not that of the original ones.
        char16_t x = FoldAscii(a[i]);
        char16_t y = FoldAscii(text[i]);
        if (x != y)
            return x < y ? -1 : 1;
        if (x == 0)
            break;
    }
    return 0;
}

namespace {

// Where a search of text from position from starts: -1 when there is nothing to search.
int SearchStart(const char16_t* text, int from, int length) {
    // A start equal to the length is allowed, which lets an empty search text be found at the very
    // end. Negative starts count as 0.
    if (!text || from > length)
        return -1;
    return from < 0 ? 0 : from;
}

}  // namespace

int WideString::Find(const char16_t* text, int from) const {
    from = SearchStart(text, from, length_);
    if (from < 0)
        return -1;
    // Matches on plain units, so a hit may begin at a combining mark or inside a surrogate pair;
    // FindNoCase behaves differently there.
    size_t at = View().find(std::u16string_view(text), static_cast<size_t>(from));
    return at == std::u16string_view::npos ? -1 : static_cast<int>(at);
}

int WideString::FindNoCase(const char16_t* text, int from) const {
    from = SearchStart(text, from, length_);
    if (from < 0)
        return -1;
    int n = TextLength(text);
    if (n == 0)
        return from;
    const char16_t first = FoldAscii(text[0]);
    const char16_t* end = buffer_ + length_;
    // Steps by whole characters, so a match can begin at a combining mark only if the search
    // starts on one. The condition p + n <= end keeps the comparison inside the text. A zero unit
    // inside the text ends the search, since CharNext would not move past it.
    for (const char16_t* p = buffer_ + from; p + n <= end; p = CharNext(p)) {
        if (FoldAscii(*p) == first && UnitsEqualNoCase(p, text, n))
            return static_cast<int>(p - buffer_);
        if (!*p)
            break;
    }
    return -1;
}

int WideString::FindChar(char16_t unit, int from) const {
    if (from < 0)
        from = 0;
    // Zero is the terminator and counts as not found, even if a zero unit lies inside the text.
    if (from >= length_ || unit == 0)
        return -1;
    size_t at = View().find(unit, static_cast<size_t>(from));
    return at == std::u16string_view::npos ? -1 : static_cast<int>(at);
}

int WideString::FindCharNoCase(char16_t unit) const {
    if (unit == 0)
        return -1;
    char16_t folded = FoldAscii(unit);
    // Stops at the first zero unit and steps by whole characters, as FindNoCase does.
    for (const char16_t* p = buffer_; *p; p = CharNext(p)) {
        if (FoldAscii(*p) == folded)
            return static_cast<int>(p - buffer_);
    }
    return -1;
}

int WideString::FindLastChar(char16_t unit) const {
    if (unit == 0)
        return -1;
    size_t at = View().rfind(unit);
    return at == std::u16string_view::npos ? -1 : static_cast<int>(at);
}

int WideString::FindFirstOf(const char16_t* set, int from) const {
    // An empty or null set can match nothing, so the text is not scanned.
    if (!set || !*set)
        return -1;
    if (from < 0)
        from = 0;
    if (from >= length_)
        return -1;
    size_t at = View().find_first_of(std::u16string_view(set), static_cast<size_t>(from));
    return at == std::u16string_view::npos ? -1 : static_cast<int>(at);
}

// Example: in "<b>hi</b>" with the markers "<b>" and "</b>", the content starts at 3, the end
// marker is found at 5, out receives "hi" and 5 is returned. Both markers are matched by
// FindNoCase, and a missing one gives -1 with out untouched.
int WideString::ExtractBetween(const char16_t* startMarker, const char16_t* endMarker, WideString* out,
                               int from, int limit) const {
    if (from < 0)
        from = 0;
    if (from > length_)
        return -1;
    // Without a start marker the content begins at from, and without an end marker it runs to the
    // end of the text.
    int contentStart = from;
    if (startMarker) {
        int at = FindNoCase(startMarker, from);
        if (at < 0)
            return -1;
        // The limit concerns where the start marker begins, not where the content ends; -1 means
        // no limit.
        if (limit != -1 && at > limit)
            return -1;
        contentStart = at + TextLength(startMarker);
    }
    int endAt = length_;
    if (endMarker) {
        endAt = FindNoCase(endMarker, contentStart);
        if (endAt < 0)
            return -1;
    }
    if (out && !out->Assign(buffer_ + contentStart, endAt - contentStart))
        return -1;
    // The position of the end marker itself, not of what follows it, so a caller that goes on
    // searching passes it again as from.
    return endAt;
}

// --- Editing in place ---

char16_t* WideString::Truncate(int index) {
    // The clamp means the text can only get shorter. An index beyond the end changes nothing.
    index = std::clamp(index, 0, length_);
    length_ = index;
    if (capacity_ > 0)
        buffer_[length_] = 0;
    return buffer_;
}

char16_t* WideString::Mid(int start, int count) {
    start = std::clamp(start, 0, length_);
    // Must follow the clamp of start, because the room left for the count depends on it. For
    // "hello", Mid(1, 3) keeps "ell".
    count = std::clamp(count, 0, length_ - start);
    if (start > 0 && count > 0)
        memmove(buffer_, buffer_ + start, static_cast<size_t>(count) * sizeof(char16_t));
    length_ = count;
    if (capacity_ > 0)
        buffer_[length_] = 0;
    return buffer_;
}

char16_t* WideString::DropLeft(int count) {
    // The full length is passed as the count, and Mid cuts it to what is left behind the dropped
    // units.
    return Mid(count, length_);
}

char16_t* WideString::Insert(int index, const char16_t* text) {
    int n = TextLength(text);
    if (n == 0)
        return buffer_;
    // A position outside the text means its nearest end, so a large index appends.
    index = std::clamp(index, 0, length_);
    if (n > INT_MAX - length_ - 1) {
        ResetToDefault();
        return nullptr;
    }
    int needed = length_ + n + 1;
    if (capacity_ < needed) {
        char16_t* fresh = AllocUnits(needed);
        if (!fresh) {
            ResetToDefault();
            return nullptr;
        }
        // The old buffer stays alive until TakeBuffer, so here the inserted text may come from it
        // without a separate copy.
        memcpy(fresh, buffer_, static_cast<size_t>(index) * sizeof(char16_t));
        memcpy(fresh + index, text, static_cast<size_t>(n) * sizeof(char16_t));
        memcpy(fresh + index + n, buffer_ + index, static_cast<size_t>(length_ - index) * sizeof(char16_t));
        TakeBuffer(fresh, needed);
    } else {
        // Copy the inserted text aside when it lives in our own buffer.
        std::unique_ptr<char16_t[]> aside;
        // The shift below would move or overwrite units of a text that lies in this same buffer.
        if (text >= buffer_ && text < buffer_ + capacity_) {
            aside.reset(new (std::nothrow) char16_t[static_cast<size_t>(n)]);
            if (!aside) {
                ResetToDefault();
                return nullptr;
            }
            memcpy(aside.get(), text, static_cast<size_t>(n) * sizeof(char16_t));
            text = aside.get();
        }
        // The tail moves right first to open the gap; it overlaps its new place, hence memmove.
        // The terminator is not moved with it and is written again afterwards.
        memmove(buffer_ + index + n, buffer_ + index,
                static_cast<size_t>(length_ - index) * sizeof(char16_t));
        memcpy(buffer_ + index, text, static_cast<size_t>(n) * sizeof(char16_t));
    }
    length_ += n;
    buffer_[length_] = 0;
    return buffer_;
}

char16_t* WideString::Remove(int start, int count) {
    // A range that starts outside the text, or is empty, changes nothing. One that runs past the
    // end is cut to the end.
    if (start < 0 || start >= length_ || count <= 0)
        return buffer_;
    count = std::min(count, length_ - start);
    memmove(buffer_ + start, buffer_ + start + count,
            static_cast<size_t>(length_ - start - count) * sizeof(char16_t));
    length_ -= count;
    buffer_[length_] = 0;
    return buffer_;
}

char16_t* WideString::ReplaceChar(char16_t from, char16_t to) {
    // Zero as the unit to look for is refused, as it marks the end of the text.
    if (from == 0 || from == to)
        return buffer_;
    for (int i = 0; i < length_; ++i) {
        if (buffer_[i] == from)
            buffer_[i] = to;
    }
    // Replacing by zero cuts the text at the first hit, so the length is measured again.
    if (to == 0)
        length_ = TextLength(buffer_);
    return buffer_;
}

char16_t* WideString::ReplaceAll(const char16_t* search, const char16_t* replacement, bool noCase,
                                 bool inPlace) {
    // An empty search text would match everywhere without advancing, so it changes nothing.
    int searchLength = TextLength(search);
    if (searchLength == 0 || length_ == 0)
        return buffer_;
    int replacementLength = TextLength(replacement);

    // Arguments that point into our own buffer are copied aside, as the buffer changes below.
    std::u16string searchCopy, replacementCopy;
    try {
        auto inside = [this](const char16_t* p) { return p && p >= buffer_ && p < buffer_ + capacity_; };
        if (inside(search)) {
            searchCopy.assign(search, static_cast<size_t>(searchLength));
            search = searchCopy.c_str();
        }
        if (inside(replacement)) {
            replacementCopy.assign(replacement, static_cast<size_t>(replacementLength));
            replacement = replacementCopy.c_str();
        }
    } catch (const std::bad_alloc&) {
        SetLostState();
        return nullptr;
    }

    // Every occurrence in the original text, left to right; text a replacement brings in
    // is never searched, so one scan of the original finds them all.
    std::vector<int> hits;
    try {
        int at = noCase ? FindNoCase(search, 0) : Find(search, 0);
        while (at >= 0) {
            hits.push_back(at);
            // The next search starts behind the whole hit, so hits never overlap: "aa" is found
            // once in "aaa".
            int next = at + searchLength;
            at = noCase ? FindNoCase(search, next) : Find(search, next);
        }
    } catch (const std::bad_alloc&) {
        SetLostState();
        return nullptr;
    }
    if (hits.empty())
        return buffer_;

    // With a replacement no longer than the search text, the write position never overtakes the
    // unread text, so one pass from left to right needs no second buffer. Example: "--" to "+" in
    // "a--b--c" has hits at 1 and 4 and leaves "a+b+c" with length 5.
    if (inPlace && replacementLength <= searchLength) {
        char16_t* write = buffer_ + hits[0];
        for (size_t k = 0; k < hits.size(); ++k) {
            if (replacementLength > 0) {
                memmove(write, replacement, static_cast<size_t>(replacementLength) * sizeof(char16_t));
            }
            write += replacementLength;
            // The text between this hit and the next one, or the end, is moved down right behind
            // the replacement.
            int tailStart = hits[k] + searchLength;
            int tailEnd = k + 1 < hits.size() ? hits[k + 1] : length_;
            memmove(write, buffer_ + tailStart, static_cast<size_t>(tailEnd - tailStart) * sizeof(char16_t));
            write += tailEnd - tailStart;
        }
        length_ = static_cast<int>(write - buffer_);
        buffer_[length_] = 0;
        return buffer_;
    }

    // The capacity the per-occurrence rebuilds would end with.
    long long capacity = capacity_;
    long long delta = replacementLength - searchLength;
    for (size_t k = 0; k < hits.size(); ++k) {
        capacity += delta;
        // Only the search with exact case is held at the default size; with noCase the capacity
        // may fall below it when the text gets shorter.
        if (!noCase && capacity < DefaultCapacity)
            capacity = DefaultCapacity;
    }
    // Example: ten hits that each grow by two units add 20 to both the length and the capacity, so
    // the spare room stays the same.
    long long newLength = length_ + delta * static_cast<long long>(hits.size());
    if (capacity > INT_MAX || newLength + 1 > capacity) {
        SetLostState();
        return nullptr;
    }
    char16_t* fresh = AllocUnits(static_cast<int>(capacity));
    if (!fresh) {
        SetLostState();
        return nullptr;
    }
    char16_t* write = fresh;
    // Marks the first unit of the old text not yet copied. Each round copies what lies before the
    // hit, then the replacement, and jumps over the hit.
    int read = 0;
    for (int at : hits) {
        memcpy(write, buffer_ + read, static_cast<size_t>(at - read) * sizeof(char16_t));
        write += at - read;
        if (replacementLength > 0) {
            memcpy(write, replacement, static_cast<size_t>(replacementLength) * sizeof(char16_t));
        }
        write += replacementLength;
        read = at + searchLength;
    }
    memcpy(write, buffer_ + read, static_cast<size_t>(length_ - read) * sizeof(char16_t));
    write += length_ - read;
    *write = 0;
    // Frees the old buffer, so it must come after the last piece has been copied out of it.
    TakeBuffer(fresh, static_cast<int>(capacity));
    length_ = static_cast<int>(newLength);
    return buffer_;
}

char16_t* WideString::Replace(const char16_t* search, const char16_t* replacement, bool inPlace) {
    return ReplaceAll(search, replacement, false, inPlace);
}

char16_t* WideString::ReplaceNoCase(const char16_t* search, const char16_t* replacement) {
    return ReplaceAll(search, replacement, true, false);
}

char16_t WideString::GetAt(int index) const {
    // An index outside the text gives zero, the same value a reader meets at the terminator.
    return (index >= 0 && index < length_) ? buffer_[index] : char16_t{0};
}

char16_t* WideString::SetAt(int index, char16_t unit) {
    if (index < 0 || index >= length_)
        return nullptr;
    buffer_[index] = unit;
    // Writing a zero ends the text there, and the length follows so that both agree.
    if (unit == 0)
        length_ = index;
    return buffer_;
}

char16_t* WideString::TrimLeft() {
    int i = 0;
    // Covers Unicode spaces such as U+3000 and not only blanks and tabs. Both trims test single
    // units, which is enough because no space lies above U+FFFF.
    while (i < length_ && u_isspace(buffer_[i]))
        ++i;
    return i > 0 ? Mid(i, length_) : buffer_;
}

char16_t* WideString::TrimRight() {
    int n = length_;
    while (n > 0 && u_isspace(buffer_[n - 1]))
        --n;
    return n < length_ ? Truncate(n) : buffer_;
}

char16_t* WideString::EnsureTrailing(char16_t unit) {
    // An empty text also gets the unit, so ensuring "/" on "" gives "/". Null is returned only
    // when the buffer could not grow.
    if (length_ > 0 && buffer_[length_ - 1] == unit)
        return buffer_;
    return AppendChar(unit) ? buffer_ : nullptr;
}

char16_t* WideString::RemoveTrailing(char16_t unit) {
    // Takes away one unit at most: "a//" becomes "a/".
    if (length_ > 0 && buffer_[length_ - 1] == unit)
        Truncate(length_ - 1);
    return buffer_;
}

// --- Tokens and lines ---

int WideString::NextToken(WideString& out, const char16_t* delimiters, bool keepLeading, bool keepQuotes) {
    auto isDelimiter = [delimiters](char16_t u) {
        if (!delimiters || u == 0)
            return false;
        for (const char16_t* d = delimiters; *d; ++d) {
            if (*d == u)
                return true;
        }
        return false;
    };
    int p = 0;
    // With keepLeading a delimiter at the front yields an empty token, so from ",a" the first call
    // gives "" and the second "a". Otherwise runs of delimiters are skipped.
    if (!keepLeading) {
        while (p < length_ && isDelimiter(buffer_[p]))
            ++p;
    }
    // No token is left: out and the rest of this string are both emptied, and 0 tells the caller
    // to stop.
    if (p >= length_) {
        out.Assign(nullptr, 0);
        Truncate(0);
        return 0;
    }
    int start = p;
    // Delimiters inside quotes do not end the token. From "\"a b\" c" with a blank as delimiter,
    // the token is "a b" and "c" stays behind. A quote after a backslash does not close, and an
    // unclosed one runs to the end.
    if (buffer_[p] == u'"') {
        ++p;
        while (p < length_ && !(buffer_[p] == u'"' && buffer_[p - 1] != u'\\'))
            ++p;
        if (p < length_)
            ++p;  // past the closing quote
    }
    // Whatever follows the closing quote up to the next delimiter still belongs to the token.
    while (p < length_ && !isDelimiter(buffer_[p]))
        ++p;
    int tokenStart = start;
    int tokenEnd = p;
    // Quotes come off only when they enclose the whole token, so "\"a\"b" keeps them.
    if (!keepQuotes && tokenEnd - tokenStart >= 2 && buffer_[tokenStart] == u'"' &&
        buffer_[tokenEnd - 1] == u'"') {
        ++tokenStart;
        --tokenEnd;
    }
    // The token is stored before the text below is shifted. If that fails, the text is not
    // consumed. When out is this string itself, the token is just dropped and the rest remains.
    if (&out != this && !out.Assign(buffer_ + tokenStart, tokenEnd - tokenStart))
        return 0;
    // One delimiter is consumed together with the token; at the end of the text everything goes.
    DropLeft(p < length_ ? p + 1 : length_);
    return 1;
}

char16_t* WideString::Tokenize(bool first, const char16_t* delimiters) {
    auto isDelimiter = [delimiters](char16_t u) {
        if (!delimiters)
            return false;
        for (const char16_t* d = delimiters; *d; ++d) {
            if (*d == u)
                return true;
        }
        return false;
    };
    // The walk state lives in the string: the first call starts at the beginning and later ones go
    // on at tokenCursor_. A change of buffer in between clears the cursor, and the next call
    // returns null.
    if (first)
        tokenCursor_ = buffer_;
    char16_t* end = buffer_ + length_;
    char16_t* p = tokenCursor_;
    if (!p || p < buffer_ || p > end) {
        tokenCursor_ = nullptr;
        return nullptr;
    }
    // Neighbouring delimiters count as one, so no empty tokens are returned. An empty text ends
    // before anything is written, which spares the shared empty unit.
    while (p < end && *p && isDelimiter(*p))
        ++p;
    if (p >= end || !*p) {
        tokenCursor_ = nullptr;
        return nullptr;
    }
    char16_t* token = p;
    while (p < end && *p && !isDelimiter(*p))
        ++p;
    // The delimiter is overwritten by a zero, so the token is a terminated text inside the buffer,
    // valid as long as the buffer is unchanged. For "a,b" the calls return "a", "b" and then null.
    // length_ is not adjusted, and a second walk would stop after the first token.
    if (p < end && *p) {
        *p = 0;
        tokenCursor_ = p + 1;
    } else {
        tokenCursor_ = nullptr;
    }
    return token;
}

int WideString::NextLine(WideString& out) {
    if (lineCursor_ < 0 || lineCursor_ >= length_) {
        out.Assign(nullptr, 0);
        return 0;
    }
    // The cursor is an index and not a pointer, so it survives a reallocation of the buffer
    // between calls.
    int start = lineCursor_;
    int lf = FindChar(u'\n', start);
    int end = lf < 0 ? length_ : lf;
    // Example: "a\r\nb" gives "a" with the cursor at 3 and then "b". A line feed at the very end
    // brings no extra empty line, since the cursor then equals the length.
    lineCursor_ = lf < 0 ? length_ : lf + 1;
    int lineEnd = end;
    // Only a carriage return directly before the line feed is dropped; one at the end of a last
    // line without a line feed stays.
    if (lf >= 0 && lineEnd > start && buffer_[lineEnd - 1] == u'\r')
        --lineEnd;
    return out.Assign(buffer_ + start, lineEnd - start);
}

// --- Conversions out of the string ---

bool WideString::EnsureConversion(int bytes) {
    // An existing buffer is reused when it is large enough, so the pointers ToAnsi and ToBytes
    // return hold only until the next conversion. The size includes the terminator, and old
    // content is not kept.
    if (conversion_ && conversionCapacity_ >= bytes)
        return true;
    conversion_.reset(new (std::nothrow) char[static_cast<size_t>(bytes)]);
    conversionCapacity_ = conversion_ ? bytes : 0;
    conversionLength_ = 0;
    return conversion_ != nullptr;
}

const char* WideString::ToAnsi() {
    conversionLength_ = 0;
    // Sized for the charset's worst case (three bytes per unit in UTF-8, four in GB18030).
    long long worst = static_cast<long long>(length_) * (LocaleIsUtf8() ? 3 : 4) + 1;
    // Computed as long long because the length times four can exceed an int.
    if (worst > INT_MAX || !EnsureConversion(static_cast<int>(worst)))
        return nullptr;
    // Units the charset cannot represent turn into '?', and no flag is asked for, so the caller is
    // not told about them.
    int n = EncodeAnsi(buffer_, length_, conversion_.get(), conversionCapacity_, nullptr);
    if (n < 0)
        return nullptr;
    conversionLength_ = n;
    return conversion_.get();
}

const char* WideString::ToBytes() {
    conversionLength_ = 0;
    // Measured up to the first zero unit and not by length_, so byte text with zeros inside is cut
    // there. UTF-16 bytes therefore take another way in DecodeCharset.
    int n = TextLength(buffer_);
    if (!EnsureConversion(n + 1))
        return nullptr;
    char* out = conversion_.get();
    for (int i = 0; i < n; ++i)
        out[i] = static_cast<char>(buffer_[i] & 0xFF);
    out[n] = 0;
    conversionLength_ = n;
    return out;
}

int WideString::DecodeUtf8(WideString& target) {
    return DecodeCodePage(target, kCodePageUtf8);
}

int WideString::DecodeCodePage(WideString& target, unsigned codePage) {
    // The bytes go to conversion_ first, which neither the growth nor the assignment of the target
    // touches, so target may be this same string.
    const char* bytes = ToBytes();
    if (!bytes)
        return 0;
    // Room is made in advance so that decoding UTF-8, which never yields more units than bytes,
    // does not end in an exact-size buffer.
    int wanted = std::max(length_ + 2, static_cast<int>(DefaultCapacity));
    if (target.capacity_ < wanted && !target.Grow(wanted))
        return 0;
    // Passes the length on explicitly: an empty byte text gives an empty target, and a code page
    // nobody knows falls back to the locale's charset there.
    return target.AssignAnsi(bytes, conversionLength_, codePage);
}

int WideString::DecodeCharset(WideString& target, std::string_view charset) {
    const std::string key = CharsetKey(charset);
    // -1 tells the caller that the charset name is unusable, apart from 0 for a decoding that
    // failed.
    if (key.empty())
        return -1;
    // What browsers read for these labels: code page 1252 is Latin-1 with letters where
    // Latin-1 has controls no document means.
    if (KeyIsOneOf(key, {"windows-1252", "cp1252", "x-cp1252", "iso-8859-1", "iso8859-1", "iso_8859-1",
                         "iso_8859-1:1987", "latin1", "l1", "iso-ir-100", "csisolatin1", "ibm819", "cp819",
                         "us-ascii", "ascii", "ansi_x3.4-1968"}))
        return DecodeCodePage(target, kCodePage1252);
    if (KeyIsOneOf(key, {"utf-8", "utf8", "unicode-1-1-utf-8"})) {
        // The byte order mark shows up here as three units, since each byte still has a unit of
        // its own.
        const int mark =
            length_ >= 3 && buffer_[0] == 0xEF && buffer_[1] == 0xBB && buffer_[2] == 0xBF ? 3 : 0;
        if (mark == 0)
            return DecodeCodePage(target, kCodePageUtf8);
        // Decoded from a copy without the mark, so that this string keeps its bytes unchanged.
        WideString rest(buffer_ + mark, length_ - mark);
        return rest.DecodeCodePage(target, kCodePageUtf8);
    }
    // -1 means not UTF-16 at all; the other values are those DecodeUtf16Bytes takes, where 0
    // leaves the order to the mark or to the first two bytes.
    int order = -1;
    if (KeyIsOneOf(key, {"utf-16", "utf16", "ucs-2", "iso-10646-ucs-2", "unicode", "csunicode"}))
        order = 0;
    else if (KeyIsOneOf(key, {"utf-16le", "unicodefeff"}))
        order = 1;
    else if (KeyIsOneOf(key, {"utf-16be", "unicodefffe"}))
        order = 2;
    Units units;
    int r = 0;
    if (order >= 0) {
        // Its bytes hold zeros: they are read from the units, never through ToBytes.
        r = DecodeUtf16Bytes(buffer_, length_, order, units);
    } else {
        const char* bytes = ToBytes();
        if (!bytes)
            return 0;
        const size_t n = static_cast<size_t>(conversionLength_);
        if (n == 0)
            return target.Assign(nullptr, 0);
        if (n > static_cast<size_t>(INT_MAX / 2))
            return 0;
        // iconv is asked first, and ICU only when iconv does not know the name. A decoding that
        // failed in iconv is not tried again.
        r = IconvDecode(key.c_str(), bytes, n, units);
        if (r < 0)
            r = IcuDecode(key.c_str(), bytes, n, units);
    }
    // Returns before target is touched, so it keeps its old text when the charset is unknown or
    // the decoding failed.
    if (r <= 0)
        return r;
    // A byte order mark that came through the decoder as U+FEFF is no part of the text.
    if (units.length > 0 && units.data[0] == 0xFEFF)
        return target.Assign(units.data.get() + 1, units.length - 1);
    return target.Assign(units.data.get(), units.length);
}

// --- Escaping ---

char16_t* PercentEncode(WideString& text) {
    static const char16_t kHex[] = u"0123456789ABCDEF";
    // Units from "!" to "Z" without "&", and from "a" to "z", stay as they are. "%" is among them,
    // so escapes already in the text are not escaped again, while "_" and "~" fall outside and are
    // escaped.
    auto keep = [](char16_t u) { return (u >= 0x21 && u <= 0x5A && u != 0x26) || (u >= 0x61 && u <= 0x7A); };
    const char16_t* in = text.Text();
    int length = text.Length();
    long long outLength = 0;
    // This pass only counts, and it must sort units exactly as the writing pass below does. For "a
    // b&é" it adds 1 + 3 + 1 + 3 + 6 = 14, as "é" takes two UTF-8 bytes.
    for (int i = 0; i < length; ++i) {
        char16_t u = in[i];
        if (keep(u)) {
            outLength += 1;
        } else if (u < 0x80) {
            outLength += 3;
        } else {
            // Non-ASCII text goes out as its UTF-8 bytes, each escaped.
            int units = (IsHighSurrogate(u) && i + 1 < length && IsLowSurrogate(in[i + 1])) ? 2 : 1;
            outLength += 3LL * Utf8Length(in + i, units);
            i += units - 1;
        }
    }
    long long capacity = std::max<long long>({text.Capacity(), 3LL * length + 1, outLength + 1});
    if (capacity > INT_MAX)
        return nullptr;
    WideString out(static_cast<int>(capacity));
    // The constructor falls back to another size when memory is short, so a different capacity
    // means that the request failed. The text has not been changed up to here.
    if (out.Capacity() != capacity)
        return nullptr;
    char16_t* w = out.Buffer();
    auto escape = [&w](unsigned byte) {
        *w++ = u'%';
        *w++ = kHex[(byte >> 4) & 0xF];
        *w++ = kHex[byte & 0xF];
    };
    for (int i = 0; i < length; ++i) {
        char16_t u = in[i];
        if (keep(u)) {
            *w++ = u;
        } else if (u < 0x80) {
            escape(u);
        } else {
            int units = (IsHighSurrogate(u) && i + 1 < length && IsLowSurrogate(in[i + 1])) ? 2 : 1;
            // Four bytes suffice: a pair takes four, and a single unit, even a lone surrogate, at
            // most three.
            char bytes[4];
            char* end = WriteUtf8(in + i, units, bytes);
            for (char* b = bytes; b < end; ++b)
                escape(static_cast<unsigned char>(*b));
            i += units - 1;
        }
    }
    *w = 0;
    out.SetLength(static_cast<int>(w - out.Buffer()));
    text = std::move(out);
    return text.Buffer();
}

char16_t* PercentDecode(WideString& text) {
    auto hex = [](char16_t u) { return HexDigitValue(u); };
    char16_t* b = text.Buffer();
    int length = text.Length();
    // The write position never passes the read position, as an escape of three units becomes one,
    // so the text can be decoded in place.
    int w = 0;
    for (int r = 0; r < length; ++r) {
        if (b[r] == u'%' && r + 2 < length) {
            int hi = hex(b[r + 1]);
            int lo = hex(b[r + 2]);
            // "%00" stays as written: a zero unit inside the text would end it early while
            // its length still counted the units behind.
            if (hi >= 0 && lo >= 0 && (hi | lo) != 0) {
                // Each escape becomes one unit from 1 to 255 and is not read as UTF-8: "%C3%A9"
                // gives the two units C3 and A9, which DecodeUtf8 can then join.
                b[w++] = static_cast<char16_t>(hi * 16 + lo);
                r += 2;
                continue;
            }
        }
        // Ordinary units and malformed escapes such as "%zz" are copied as they stand; a "+" is
        // not turned into a blank.
        b[w++] = b[r];
    }
    text.Truncate(w);
    return text.Buffer();
}

int EscapeUrlPath(char16_t* text, int capacity, bool utf8) {
    // The capacity counts the units text can hold, terminator included, since the longer escaped
    // form is written back into the same array.
    if (!text || capacity <= 0)
        return 0;
    char bytes[kMaxEscapedPath + 1];
    bool lossy = false;
    int length = TextLength(text);
    if (utf8) {
        int written = 0;
        if (!Utf16ToUtf8(text, bytes, sizeof bytes, &written))
            lossy = true;  // cut at 1,023 bytes
    } else {
        if (EncodeAnsi(text, length, bytes, sizeof bytes, &lossy) < 0) {
            // Too long for the limit: keep the longest prefix that fits.
            lossy = true;
            // Binary search over the prefix length: fits is taken to encode and tooLong is known
            // not to. It ends when they are neighbours, after about ten to twenty encodings even
            // for long paths.
            int fits = 0, tooLong = length;
            while (tooLong - fits > 1) {
                int mid = fits + (tooLong - fits) / 2;
                if (EncodeAnsi(text, mid, bytes, sizeof bytes, nullptr) >= 0) {
                    fits = mid;
                } else {
                    tooLong = mid;
                }
            }
            // The last trial may have been one that failed, so the chosen prefix is encoded once
            // more. If even that fails, as with an unusable charset, the path becomes empty.
            if (EncodeAnsi(text, fits, bytes, sizeof bytes, nullptr) < 0)
                bytes[0] = 0;
        }
    }
    // A '?' in the bytes makes the result 0 even when it was part of the path itself, and in UTF-8
    // as well. The text is still written.
    if (!lossy && strchr(bytes, '?'))
        lossy = true;

    static const char kHex[] = "0123456789abcdef";
    // "%" is in this list, so a path that already holds "%20" comes out with "%2520";
    // PercentEncode leaves a "%" alone.
    static const char kEscaped[] = " \"#%&<=>@[]^`{|}~";
    // Large enough for the case that each of the 1,023 bytes turns into three characters, plus the
    // terminator.
    char out[3 * kMaxEscapedPath + 1];
    int limit = std::min(capacity - 1, static_cast<int>(sizeof out) - 1);
    int w = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes); *p; ++p) {
        unsigned char c = *p;
        // Control bytes are escaped too: a raw CR or LF would end the request line.
        bool escape = c >= 0x7F || c < 0x20 || strchr(kEscaped, c) != nullptr;
        int need = escape ? 3 : 1;
        // Checked for the whole escape at once, so a full buffer never leaves half of one, such as
        // "%4", at the end.
        if (w + need > limit) {
            lossy = true;  // a cut path names another resource
            break;
        }
        if (escape) {
            out[w++] = '%';
            out[w++] = kHex[c >> 4];
            out[w++] = kHex[c & 0xF];
        } else {
            // Backslashes become the slashes a URL path uses.
            out[w++] = c == '\\' ? '/' : static_cast<char>(c);
        }
    }
    // text is overwritten only now, from ASCII characters, so each of them fills one unit.
    for (int i = 0; i < w; ++i)
        text[i] = static_cast<unsigned char>(out[i]);
    text[w] = 0;
    // 0 does not mean that nothing was written: text holds the escaped path in both cases, but it
    // may be cut or hold a '?'.
    return lossy ? 0 : 1;
}

int Utf16ToUtf8(const char16_t* text, char* out, int outSize, int* written) {
    if (written)
        *written = 0;
    if (!out || outSize <= 0)
        return 0;
    if (!text)
        text = u"";
    // previous remembers where the last character began, so that it can be taken back whole.
    int w = 0, previous = 0;
    for (const char16_t* p = text;; ++p) {
        int units = (IsHighSurrogate(p[0]) && IsLowSurrogate(p[1])) ? 2 : 1;
        // The terminator goes through the same size check, because Utf8Length counts one byte for
        // a zero unit. In two bytes "é" fits but its terminator does not, so w falls back to 0 and
        // the result is an empty text.
        int bytes = Utf8Length(p, units);
        if (w + bytes > outSize) {
            // Always leave a terminated text: without room for the terminator the last
            // whole character gives way.
            if (w >= outSize)
                w = previous;
            out[w] = 0;
            if (written)
                *written = w;
            return 0;
        }
        previous = w;
        if (*p == 0) {
            out[w] = 0;
            break;
        }
        w = static_cast<int>(WriteUtf8(p, units, out + w) - out);
        // The loop itself advances by one; a pair needs one step more.
        p += units - 1;
    }
    if (written)
        *written = w;
    return 1;
}

int Base64Encode(const char* text, char* out, int outSize) {
    if (!out || outSize <= 0)
        return 0;
    // The new characters go behind the text already in out, so out must hold a terminated text, at
    // least an empty one, before the call. With "ab" in it and three bytes to encode, the result
    // is six characters long.
    int length = static_cast<int>(strnlen(out, static_cast<size_t>(outSize)));
    if (length >= outSize) {
        // Not terminated within its size: the most it can hold.
        out[outSize - 1] = 0;
        return outSize - 1;
    }
    if (!text)
        return length;
    const auto* in = reinterpret_cast<const unsigned char*>(text);
    size_t n = strlen(text);
    for (size_t i = 0; i < n; i += 3) {
        // Only whole groups of four are written, together with room for the terminator. When the
        // next one does not fit, the output ends at a group boundary, and only the returned length
        // shows it.
        if (length + 4 + 1 > outSize)
            break;
        EncodeBase64Group(in + i, std::min<size_t>(3, n - i), out + length);
        length += 4;
    }
    out[length] = 0;
    return length;
}

std::unique_ptr<char[]> Base64Encode(const void* data, size_t size, size_t* outLength) {
    // Set first, so that a failed call leaves a length of 0 and not an old value.
    if (outLength)
        *outLength = 0;
    // Three bytes make one group of four characters, and a started group counts in full: four
    // bytes give two groups and eight characters.
    size_t groups = (size + 2) / 3;
    if (groups > 1073741823u || (!data && size > 0))
        return nullptr;
    // The result has no terminator, so callers must use outLength. At least one character is
    // allocated, so empty input gives a non-null result of length 0 and null always means failure.
    std::unique_ptr<char[]> out(new (std::nothrow) char[std::max<size_t>(groups * 4, 1)]);
    if (!out)
        return nullptr;
    const auto* in = static_cast<const unsigned char*>(data);
    for (size_t g = 0; g < groups; ++g)
        EncodeBase64Group(in + 3 * g, std::min<size_t>(3, size - 3 * g), out.get() + 4 * g);
    if (outLength)
        *outLength = groups * 4;
    return out;
}

// --- Paths and command lines ---

const char16_t* FileNamePart(const char16_t* path) {
    if (!path)
        return nullptr;
    const char16_t* name = path;
    for (const char16_t* p = path; *p; p = CharNext(p)) {
        // A separator at the very end starts no new name: "a/b/" gives "b/". The result points
        // into path and is not a copy.
        if (IsSeparator(*p) && p[1])
            name = p + 1;
    }
    return name;
}

const char16_t* ExtensionPart(const char16_t* path) {
    if (!path)
        return nullptr;
    // Only the last dot counts, and a blank or separator after it cancels it, so "a.d/file" has no
    // extension while "x.tar.gz" has ".gz".
    const char16_t* dot = nullptr;
    const char16_t* p = path;
    for (; *p; p = CharNext(p)) {
        if (*p == u'.') {
            dot = p;
        } else if (*p == u' ' || IsSeparator(*p)) {
            dot = nullptr;
        }
    }
    // Without an extension the end of the path is returned, an empty text, so callers get null
    // only for a null path.
    return dot ? dot : p;
}

void UrlExtension(const char16_t* url, WideString& out) {
    // Emptied first, so out holds an empty text when there is no extension. For the same reason
    // url must not point into out.
    out.Assign(nullptr, 0);
    if (!url)
        return;
    const char16_t* dot = nullptr;
    const char16_t* p = url;
    // The query does not count: "/pic.png?v=1.2" gives ".png", although a later dot follows.
    for (; *p && *p != u'?'; p = CharNext(p)) {
        if (*p == u'.') {
            dot = p;
        } else if (*p == u' ' || IsSeparator(*p)) {
            dot = nullptr;
        }
    }
    if (dot)
        out.Assign(dot, static_cast<int>(p - dot));
}

int RemoveLastComponent(char16_t* path) {
    if (!path)
        return 0;
    char16_t* p = path;
    // Separators at the start are stepped over and never removed, so "/a" becomes "/" and not an
    // empty text.
    while (IsSeparator(*p))
        ++p;
    // Starts at the first character behind them, so a path with a single component is cut to
    // nothing: "a" becomes "".
    char16_t* cut = p;
    while (*p) {
        if (IsSeparator(*p)) {
            cut = p;
        } else if (*p == u':') {
            if (IsSeparator(p[1])) {
                // "C:\x" is cut at the x and leaves "C:\". A further call finds the cut at the
                // terminator and returns 0, so a loop that climbs upwards stops at the root.
                cut = p + 2;  // the drive keeps its separator
                ++p;
            } else {
                // After a colon without a separator there is nothing to cut unless a separator
                // follows later: "C:x" stays, and "C:x\y" becomes "C:x".
                cut = nullptr;
            }
        }
        p = const_cast<char16_t*>(CharNext(p));
    }
    if (!cut || !*cut)
        return 0;
    *cut = 0;
    return 1;
}

void RemoveExtension(char16_t* path, int maxExtension) {
    if (!path)
        return;
    int length = TextLength(path);
    // Only a dot in the last component: a folder's dot is no extension.
    int dot = -1;
    // Scans backwards and stops at the first dot or separator, whichever comes first.
    for (int i = length - 1; i >= 0; --i) {
        if (path[i] == u'.') {
            dot = i;
            break;
        }
        if (IsSeparator(path[i]))
            break;
    }
    // maxExtension does not count the dot. In "a.html" the dot is at 1 and the length is 6, so a
    // limit of 4 cuts it (1 >= 6 - 5) and a limit of 3 leaves it.
    if (dot >= 0 && dot >= length - (maxExtension + 1))
        path[dot] = 0;
}

void StripQuotes(char16_t* text) {
    if (!text)
        return;
    int length = TextLength(text);
    // Both quotes must be there, and a single quote character is not its own pair. Only one pair
    // is removed, even if more are nested.
    if (length < 2 || text[0] != u'"' || text[length - 1] != u'"')
        return;
    memmove(text, text + 1, static_cast<size_t>(length - 2) * sizeof(char16_t));
    text[length - 2] = 0;
}

const char16_t* SkipFirstArgument(const char16_t* commandLine) {
    if (!commandLine)
        return nullptr;
    // Every quote switches the state, so blanks inside quotes do not end the argument: from "\"my
    // app\" -x" the result is "-x".
    bool quoted = false;
    const char16_t* p = commandLine;
    for (; *p; p = CharNext(p)) {
        if (*p == u'"') {
            quoted = !quoted;
        } else if (*p == u' ' && !quoted) {
            // Only one blank is skipped, so further ones stay at the front of the result. A line
            // with a single argument gives its end, an empty text.
            return p + 1;
        }
    }
    return p;
}

void TrimTrailingSpaces(char16_t* text) {
    if (!text)
        return;
    int length = TextLength(text);
    // Only the plain blank is removed, not tabs or line breaks; WideString::TrimRight covers
    // those.
    while (length > 0 && text[length - 1] == u' ')
        --length;
    text[length] = 0;
}

void LineBreaksToSpaces(char16_t* text) {
    if (!text)
        return;
    // One blank for each unit, so the length stays the same and "\r\n" becomes two blanks.
    for (char16_t* p = text; *p; ++p) {
        if (*p == u'\r' || *p == u'\n')
            *p = u' ';
    }
}

}  // namespace nimbo

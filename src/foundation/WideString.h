#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace nimbo {

// Code pages understood by the conversions. The "ANSI" code page is the charset of the
// user's locale (UTF-8 on current systems); the others are decoded through iconv.
constexpr unsigned kCodePageAnsi = 0;
constexpr unsigned kCodePageUtf8 = 65001;
constexpr unsigned kCodePage1252 = 1252;

// The program's one text type: a growable UTF-16 buffer that is always terminated.
// Operations that can fail return 1 or 0, searches an index or -1, in-place edits the
// buffer (nullptr when a missing result is reported). A null `const char16_t*` argument
// is a "missing" text and never faults.
class WideString {
public:
    static constexpr int DefaultCapacity = 260;

    WideString();
    explicit WideString(int capacity);
    WideString(const char16_t* text);  // NOLINT: implicit on purpose, as a literal is a text
    WideString(const char16_t* text, int count);
    WideString(const WideString& other);
    WideString(WideString&& other) noexcept;
    WideString& operator=(const WideString& other);
    WideString& operator=(WideString&& other) noexcept;
    WideString& operator=(const char16_t* text);
    ~WideString();

    // --- Assignment and growth ---
    int Assign(const char16_t* text);
    int Assign(const char16_t* text, int count);
    int Assign(const WideString& other);
    int Assign(const WideString* other);  // nullptr resets to empty with capacity 260
    // 8-bit text in a code page; byteCount -1 takes the bytes up to the terminator.
    int AssignAnsi(const char* text, int byteCount = -1, unsigned codePage = kCodePageAnsi);
    int AssignUtf8(const char* text, int byteCount = -1) {
        return AssignAnsi(text, byteCount, kCodePageUtf8);
    }
    int AssignUtf8(std::string_view text) { return AssignUtf8(text.data(), static_cast<int>(text.size())); }
    static WideString FromUtf8(std::string_view text) {
        WideString out;
        out.AssignUtf8(text);
        return out;
    }
    // Byte text: each byte becomes one code unit of the same value.
    int AssignBytes(const void* bytes, int count);
    int Append(const char16_t* text);
    int Append(const char16_t* text, int count);
    int Append(const WideString& other);
    int AppendChar(char16_t unit);
    int AppendAnsi(const char* text);
    int AppendUtf8(std::string_view text);
    int AppendWithSeparator(const char16_t* text, const char16_t* separator);
    int Format(const char16_t* format, ...);
    int FormatV(const char16_t* format, va_list args);
    int Reserve(int capacity);
    // Gives back the room beyond the text (and its terminator), for texts kept long and never
    // grown again; the next append grows as usual.
    void ShrinkToFit();
    int SetLength(int length);

    int Length() const { return length_; }
    int Capacity() const { return capacity_; }
    bool IsEmpty() const { return length_ == 0; }
    char16_t* Buffer() { return buffer_; }
    const char16_t* Buffer() const { return buffer_; }
    const char16_t* Text() const { return buffer_; }
    std::u16string_view View() const { return std::u16string_view(buffer_, static_cast<size_t>(length_)); }
    std::string Utf8() const;  // UTF-8 copy for the edges (GTK, libxml2, libcurl, files)

    // --- Comparison and search ---
    int Compare(const char16_t* text, int count = -1) const;
    int CompareNoCase(const char16_t* text, int count = -1) const;
    int Find(const char16_t* text, int from = 0) const;
    int FindNoCase(const char16_t* text, int from = 0) const;
    int FindChar(char16_t unit, int from = 0) const;
    int FindCharNoCase(char16_t unit) const;
    int FindLastChar(char16_t unit) const;
    int FindFirstOf(const char16_t* set, int from = 0) const;
    // Returns the index of the end marker, or -1.
    int ExtractBetween(const char16_t* startMarker, const char16_t* endMarker, WideString* out, int from = 0,
                       int limit = -1) const;

    // --- Editing in place ---
    char16_t* Truncate(int index);
    char16_t* Mid(int start, int count);
    char16_t* DropLeft(int count);
    char16_t* Insert(int index, const char16_t* text);
    char16_t* Remove(int start, int count);
    char16_t* ReplaceChar(char16_t from, char16_t to);
    char16_t* Replace(const char16_t* search, const char16_t* replacement, bool inPlace = false);
    char16_t* ReplaceNoCase(const char16_t* search, const char16_t* replacement);
    char16_t GetAt(int index) const;
    char16_t* SetAt(int index, char16_t unit);
    char16_t* TrimLeft();
    char16_t* TrimRight();
    char16_t* Trim() {
        TrimRight();
        return TrimLeft();
    }
    char16_t* EnsureTrailing(char16_t unit);
    char16_t* RemoveTrailing(char16_t unit);

    // --- Tokens and lines ---
    int NextToken(WideString& out, const char16_t* delimiters, bool keepLeading = false,
                  bool keepQuotes = false);
    // wcstok-style splitting in place: first = true starts at the beginning.
    char16_t* Tokenize(bool first, const char16_t* delimiters);
    void ResetLines() { lineCursor_ = 0; }
    int NextLine(WideString& out);

    // --- Conversions out of the string ---
    // 8-bit copies in the string's own conversion buffer, valid until the next such call.
    const char* ToAnsi();
    const char* ToBytes();  // byte text: the low byte of each unit, up to the first zero unit
    int BytesLength() const { return conversionLength_; }  // length of the last ToAnsi/ToBytes result
    int DecodeUtf8(WideString& target);
    int DecodeCodePage(WideString& target, unsigned codePage);
    // Byte text decoded in the charset a document or an HTTP header names (a name or alias
    // in any case: "windows-1252", "koi8-r", "Shift_JIS", "utf-16le" ...). Bytes the charset
    // leaves undefined and broken sequences become U+FFFD; all else is kept. A leading byte
    // order mark is dropped. Returns 1, 0 on failure, -1 for a charset not known here.
    int DecodeCharset(WideString& target, std::string_view charset);

    bool operator==(const WideString& other) const { return View() == other.View(); }
    bool operator==(const char16_t* text) const { return Compare(text) == 0 && (text || length_ == 0); }

private:
    bool Grow(int capacity);  // reallocates to exactly capacity, keeping the text
    void ResetToDefault();    // empty with capacity 260 (the failure state)
    int AppendUnits(const char16_t* text, int count);
    void FreeBuffer();                                // back to the shared empty text, capacity 0
    void TakeBuffer(char16_t* buffer, int capacity);  // adopts buffer, releasing the old one
    void SetLostState();                              // empty with capacity 0 (a failed replace)
    char16_t* ReplaceAll(const char16_t* search, const char16_t* replacement, bool noCase, bool inPlace);
    bool EnsureConversion(int bytes);

    char16_t* buffer_ = nullptr;
    int capacity_ = 0;
    int length_ = 0;
    std::unique_ptr<char[]> conversion_;
    int conversionCapacity_ = 0;
    int conversionLength_ = 0;
    int lineCursor_ = 0;
    char16_t* tokenCursor_ = nullptr;
};

// Number of units of a terminated text; 0 for a missing one.
int TextLength(const char16_t* text);

// The next character of a terminated text: steps over a surrogate pair and then over the
// combining marks that follow, so a base letter and its accents count as one character.
// Returns p itself at the terminator.
const char16_t* CharNext(const char16_t* p);

// --- Escaping ---
// Mail-body escaping: unreserved units stay, every other one becomes "%XX"; non-ASCII
// text is escaped as its UTF-8 bytes.
char16_t* PercentEncode(WideString& text);
// "%XX" escapes (either case) decoded in place; "%00" and a "%" without two hex digits stay.
char16_t* PercentDecode(WideString& text);
// Escapes a request path in place (capacity in units): backslashes become slashes, and
// blanks, controls, bytes 0x7F and above and a few reserved characters become "%xx".
// Returns 0 when the 8-bit form was lossy, held a '?', or had to be cut to fit.
int EscapeUrlPath(char16_t* text, int capacity, bool utf8);
// Standard UTF-8 of UTF-16 text, terminator included; lone surrogates as three bytes.
// Returns 1, or 0 when the output was full: it then holds the whole characters that fitted,
// always terminated. written receives the number of bytes before the terminator.
int Utf16ToUtf8(const char16_t* text, char* out, int outSize, int* written = nullptr);
// Text form: base64 of a terminated 8-bit text appended to out, never beyond outSize bytes
// (terminator included). Returns the length of out.
int Base64Encode(const char* text, char* out, int outSize);
// Block form: a new block of 4 * ((n + 2) / 3) bytes without terminator, or nullptr.
std::unique_ptr<char[]> Base64Encode(const void* data, size_t size, size_t* outLength);

// --- Paths and command lines (on terminated texts) ---
const char16_t* FileNamePart(const char16_t* path);
const char16_t* ExtensionPart(const char16_t* path);
void UrlExtension(const char16_t* url, WideString& out);
int RemoveLastComponent(char16_t* path);
void RemoveExtension(char16_t* path, int maxExtension);
void StripQuotes(char16_t* text);
const char16_t* SkipFirstArgument(const char16_t* commandLine);
void TrimTrailingSpaces(char16_t* text);
void LineBreaksToSpaces(char16_t* text);

}  // namespace nimbo

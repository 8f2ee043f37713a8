#pragma once

#include "foundation/WideString.h"
#include "views/Commands.h"

namespace nimbo {

constexpr int kStringSaveFilter = 33;  // "HTML Files|*.htm*|All Files|*.*||"
constexpr int kStringSaveTitle = 34;   // "Save Feed as HTML"

// The user agent and extra header of a saved page's image downloads.
inline constexpr const char16_t* kExportUserAgent = u"Nimbo RSS Reader";
inline constexpr const char16_t* kImageRequestHeaders = u"Accept: */*";

// A mail URL is cut to this many characters, then kMailCutMarker follows.
constexpr int kMailUrlLimit = 2000;
inline constexpr const char16_t* kMailCutMarker = u" ...";
inline constexpr const char16_t* kMailUrlPrefix = u"mailto:?body=";

enum class PostExportKind {
    PrintPage,  // the entry as a page of its own, for the browser's print command
    MailText,   // title, date, text and link as the body of a mail
};

// One post of the selected feed (i: its position in the feed's posts) as a print page or a
// mail text, appended to output. 1 when output is not empty; 0 without a selected loaded
// feed, without a post at i (a negative i included), or when the entry template is missing.
int BuildPostExport(PageContext& context, int i, WideString& output, PostExportKind kind);

// The print page's opening: an html element with its head and title, then the body tag.
WideString PrintPagePrefix();
inline constexpr const char16_t* kPrintPageSuffix = u"</body></html>";

// --- The commands ---
// Writes the selected feed's page, without its controls, to a file the user chooses, and
// its web images into the "_files" folder beside it. Returns 1 when the page was written.
int SaveFeed(CommandContext& context);
// Prints post i of the selected feed with the print dialog; 1 when it was sent to print.
int Print(CommandContext& context, int i);
// Opens the user's mail program with post i of the selected feed as the body; 1 when the
// mail URL was handed on.
int Mail(CommandContext& context, int i);

// --- The pieces, for the commands and their tests ---
// Every character a file name may not hold written as "_": < > / \ : * ? " | and DEL, and
// every control character (carriage return, line feed, a zero that would cut the name).
void ReplaceForbiddenFileNameCharacters(WideString& name);
// The file name proposed for a feed's page: its title made a valid name, then ".html".
WideString DefaultSaveFileName(const char16_t* title);
// The local name of a downloaded image: the URL's last part, percent-decoded (as UTF-8 where
// the bytes form it), with forbidden characters and separators replaced; "", "." and ".."
// become "_". The result is always one plain name inside the folder.
WideString ImageFileName(const char16_t* url);
// The reference a saved page uses for one of its images: "<saved name>_files/<image name>",
// with "%", "#" and "?" escaped so that the browser reads it back as that file.
WideString ImageReference(const char16_t* savedBaseName, const char16_t* imageName);
// The saved path without its extension ("/a/news.html" gives "/a/news").
WideString SaveBasePath(const char16_t* path);
// "mailto:?body=" and the percent-encoded text ("%" and "#" escaped too, so the mail program
// reads back the whole text); past kMailUrlLimit characters the URL is cut
// and kMailCutMarker appended. The cut backs off to the start of an escape or a character
// it would split, so the URL stays well formed.
WideString MailUrl(const WideString& text);

}  // namespace nimbo

#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/TransferPool.h"
#include "foundation/WideString.h"
#include "views/Commands.h"

namespace nimbo {

constexpr int kStringSaveFilter = 33;  // "HTML Files|*.htm*|All Files|*.*||"
constexpr int kStringSaveTitle = 34;   // "Save Feed as HTML"

// The user agent of a saved page's image downloads.
inline constexpr const char16_t* kExportUserAgent = u"Nimbo RSS Reader";

// A mail URL is cut to this many characters, then kMailCutMarker (escaped) follows. The
// subject takes at most kMailSubjectLimit of them, so that a long title leaves room for the
// body.
constexpr int kMailUrlLimit = 2000;
constexpr int kMailSubjectLimit = 500;
inline constexpr const char16_t* kMailCutMarker = u" ...";
inline constexpr const char16_t* kMailUrlPrefix = u"mailto:?";

// Post i of the selected feed (i: its position in the feed's posts) as a page of its own, for
// the browser's print command, appended to output. 1 when output is not empty; 0 without a
// selected loaded feed, without a post at i (a negative i included), or when the entry
// template is missing.
int BuildPrintPage(PageContext& context, int i, WideString& output);

// A post as a mail: the subject is its title as one line of plain text; the body is its date,
// its text and its link as plain text, a blank line between them.
struct MailMessage {
    WideString subject;
    WideString body;
};
// Post i of the selected feed as a mail; 1 when there is such a post (see BuildPrintPage).
int BuildMailMessage(PageContext& context, int i, MailMessage& out);

// The print page's opening: an html element with its head and title, then the body tag.
WideString PrintPagePrefix();
inline constexpr const char16_t* kPrintPageSuffix = u"</body></html>";

// --- The commands ---
// Asks for a file, then starts a PageSave of the selected feed's page, without its controls,
// to it (StartPageSave). Returns 1 when the save was started.
int SaveFeed(CommandContext& context);
// Prints post i of the selected feed with the print dialog; 1 when it was sent to print.
int Print(CommandContext& context, int i);
// Opens the user's mail program with post i of the selected feed (MailUrl of its
// MailMessage); 1 when the mail URL was handed on.
int Mail(CommandContext& context, int i);

// --- Saving a page with its images ---
// One save of a page to a file, with its web images in the "_files" folder beside it. It
// runs on threads of its own from the moment it is made: the page is read for its images,
// every address is fetched once, side by side with the others, each image is written as it
// arrives, and then the page is written, saying in its head that it is UTF-8, with references
// to the images that came (the others keep their web addresses). Any thread may ask for its
// progress, cancel it or wait for it.
class PageSave {
public:
    enum class Outcome {
        Running,
        Written,    // the page is in its file
        Failed,     // the page could not be written
        Cancelled,  // nothing more is written; the images this save wrote are removed again
    };
    struct Progress {
        int imagesDone = 0;    // fetched, or failed
        int imagesTotal = -1;  // the page's distinct web images; -1 until it has been read
        Outcome outcome = Outcome::Running;
    };

    // The concurrent downloads of one save: as many per server as a browser opens.
    static constexpr TransferLimits kLimits{16, 6};
    // An image larger than this keeps its web address (each one is held whole until written).
    static constexpr uint64_t kMaxImageBytes = 16ull << 20;

    // page: the markup as a pane would load it; path: the file chosen for it.
    PageSave(WideString page, WideString path, TransferLimits limits = kLimits);
    // Cancels the save and waits for its threads, which end promptly.
    ~PageSave();
    PageSave(const PageSave&) = delete;
    PageSave& operator=(const PageSave&) = delete;

    // Every download still running ends at once; the page is not written.
    void Cancel();
    Progress Current() const;
    // Returns once the save has ended, with its outcome.
    Outcome Wait();
    const WideString& Path() const { return path_; }

private:
    struct Image;
    void Run();
    void ImageArrived(size_t index, TransferResult&& result);
    bool Cancelled() const;

    const WideString page_;
    const WideString path_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool cancelled_ = false;
    Progress progress_;
    std::vector<Image> images_;
    std::mutex joinMutex_;
    TransferPool pool_;
    std::thread thread_;
};

// Starts a save of page to path and hands it to the watcher, which shows its progress and
// lets the user cancel it. The save is also kept until it has ended, so that
// CancelPageSaves reaches it. Main thread only.
std::shared_ptr<PageSave> StartPageSave(WideString page, WideString path);
// The shell's progress display of each save as it starts (none: the save runs unseen).
using PageSaveWatcher = std::function<void(std::shared_ptr<PageSave>)>;
void SetPageSaveWatcher(PageSaveWatcher watcher);
// Cancels every save still running and returns once their threads are gone: the program
// never waits for a save at exit. Main thread only.
void CancelPageSaves();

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
// The name that follows name when a different image of the same page has it already:
// "a.gif" gives "a_2.gif", then (with n = 3) "a_3.gif".
WideString NumberedFileName(const WideString& name, int n);
// The reference a saved page uses for one of its images: "<saved name>_files/<image name>",
// with "%", "#" and "?" escaped so that the browser reads it back as that file.
WideString ImageReference(const char16_t* savedBaseName, const char16_t* imageName);
// The saved path without its extension ("/a/news.html" gives "/a/news").
WideString SaveBasePath(const char16_t* path);
// Markup as plain text for a mail: the text without tags, character references decoded,
// white space collapsed as a browser shows it (kept inside pre); block elements on lines of
// their own, paragraphs, headings and lists apart by a blank line, a line break for br,
// "- " or "1. " before list items. Scripts, styles and the head give no text.
WideString PlainTextOfHtml(const char16_t* html);
// "mailto:?subject=...&body=..." with both fields percent-encoded as UTF-8 and every line
// break in the body as %0D%0A; an empty subject is left out. Past kMailSubjectLimit and
// kMailUrlLimit characters a field is cut, never inside an escape or a character, and the
// escaped kMailCutMarker appended.
WideString MailUrl(const WideString& subject, const WideString& body);

}  // namespace nimbo

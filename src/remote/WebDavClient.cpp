/*
 * Carries single files to and from a WebDAV server over libcurl. WebDavClient turns an item into
 * one escaped path (JoinPath, then EscapePath), makes sure a WebDavConnection with a live handle
 * exists, and calls its Mkcol, Get, Put or PropPatch. Those share the handle and begin with
 * PrepareRequest, which resets it, so a request's own options must be set afterwards. Failures
 * without a readable status become 400, so callers decide by number; Get alone also reports
 * whether the body was complete. The client keeps the server text and credentials after Connect,
 * which lets EnsureConnected set up a lost connection again.
 */
#include "remote/WebDavClient.h"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>

#include "foundation/FileHandle.h"
#include "foundation/FileSystem.h"

namespace nimbo {
namespace {

// A stalled server must not block the settings flow for ever.
constexpr long kConnectTimeoutSeconds = 60;
// Works together with a speed limit of 1 byte per second: a transfer slower than that for this
// long is aborted. There is no limit on the total time, so a large file may take as long as it
// keeps moving.
constexpr long kIdleTimeoutSeconds = 60;
constexpr size_t kDownloadBlock = 32768;
constexpr size_t kUploadBlock = 8192;
// Room for the longest escaped path: 1,023 bytes, each possibly three units.
constexpr int kEscapeCapacity = 3 * 1024 + 1;
// 100-ns steps between 1601-01-01 and 1970-01-01.
constexpr int64_t kUnixEpochSteps = 116444736000000000LL;

// Shared by all connections, so that curl_global_init runs once per process and before the first
// handle is made.
std::once_flag gCurlInit;

void InitCurlOnce() {
    std::call_once(gCurlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Credentials must not linger in freed memory.
void Wipe(void* data, size_t size) {
    if (data && size)
        explicit_bzero(data, size);
}

// The bytes are overwritten before clear(), which by itself only resets the length and leaves the
// text in the buffer.
void Wipe(std::string& text) {
    Wipe(text.data(), text.size());
    text.clear();
}

// Covers the whole capacity and not just the current length, since an earlier, longer text may
// have left units behind the terminator.
void Wipe(WideString& text) {
    Wipe(text.Buffer(), static_cast<size_t>(text.Capacity()) * sizeof(char16_t));
    text = WideString();
}

// Copies at most capacity - 1 units and terminates; false when the text did not fit.
bool CopyText(char16_t* target, int capacity, const char16_t* text) {
    int length = TextLength(text);
    // Strictly less, because the terminator needs a place too: with capacity 260 a text of 259
    // units fits, while one of 260 is cut to 259 and reported as false.
    bool fits = length < capacity;
    int count = fits ? length : capacity - 1;
    if (count > 0)
        std::memcpy(target, text, static_cast<size_t>(count) * sizeof(char16_t));
    target[count] = 0;
    return fits;
}

std::string Utf8Of(const char16_t* text) {
    return text ? WideString(text).Utf8() : std::string();
}

// The UTF-8 form of a credential; the intermediate copy is wiped.
std::string SecretUtf8(const char16_t* text) {
    // The returned string is a further copy of the secret, which the caller has to wipe.
    WideString copy(text);
    std::string out = copy.Utf8();
    Wipe(copy);
    return out;
}

// Only the text is lowered, so prefix must be given in lower case. A text shorter than the prefix
// fails at its terminator, before anything behind it is read.
bool StartsWithNoCase(const char16_t* text, const char* prefix) {
    for (; *prefix; ++prefix, ++text) {
        char16_t unit = *text;
        if (unit >= u'A' && unit <= u'Z')
            unit = static_cast<char16_t>(unit - u'A' + u'a');
        if (unit != static_cast<unsigned char>(*prefix))
            return false;
    }
    return true;
}

// The caller picks the upper end: 209 for MKCOL and PUT, 299 for GET and PROPPATCH.
bool IsSuccess(int status, int last) {
    return status >= 200 && status <= last;
}

// Reporting all bytes as taken keeps the transfer going; a smaller number would make libcurl abort
// it with a write error.
size_t DiscardBody(char*, size_t size, size_t count, void*) {
    return size * count;
}

// The status of the exchange. A failed transfer that still brought a final status keeps it
// (a server may refuse a PUT before its body is through), except that a success is never
// believed when the transfer itself failed.
int StatusOf(CURL* curl, CURLcode code) {
    long status = 0;
    // libcurl gives 0 when no answer arrived, so a refused connection or a timeout before the
    // headers ends here as 400.
    if (curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status < 100 || status > 999)
        return 400;
    // A 201 whose transfer then broke becomes 400, while a 409 sent in the middle of a PUT stays
    // 409, which UploadItem needs to see to create the folders.
    if (code != CURLE_OK && status >= 200 && status <= 299)
        return 400;
    return static_cast<int>(status);
}

// Options every request shares; the handle is reset first so nothing of the previous
// request leaks into this one, while its live connection is kept.
void PrepareRequest(CURL* curl, const std::string& url, const std::string& user, const std::string& password,
                    bool http10) {
    curl_easy_reset(curl);
    // libcurl copies string options, which is why callers may pass a temporary URL here and wipe
    // the user name and password as soon as this function returns.
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "WebDAV");
    // A redirect is handed back as its 3xx status, which the callers count as a failure;
    // credentials and bodies go only to the configured server.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, kIdleTimeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, http10 ? CURL_HTTP_VERSION_1_0 : CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    // 2 requires the certificate to match the host name, in addition to the chain check of the
    // line above.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (const char* caFile = std::getenv("NIMBO_WEBDAV_CA_FILE"); caFile && *caFile)
        curl_easy_setopt(curl, CURLOPT_CAINFO, caFile);
    // Without a write function libcurl would print the body to standard output. Get replaces this
    // one when it has a sink.
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, DiscardBody);
    if (!user.empty() || !password.empty()) {
        // With CURLAUTH_ANY libcurl first learns from the server's challenge which schemes it
        // offers and then picks one, so a request may go out more than once. PutSeek exists for
        // that case.
        curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_ANY);
        curl_easy_setopt(curl, CURLOPT_USERNAME, user.c_str());
        curl_easy_setopt(curl, CURLOPT_PASSWORD, password.c_str());
    }
}

// Owns a libcurl header list. libcurl keeps only the pointer, so the object must outlive
// curl_easy_perform; the requests declare it as a local ahead of that call.
class HeaderList {
public:
    HeaderList() = default;
    HeaderList(const HeaderList&) = delete;
    HeaderList& operator=(const HeaderList&) = delete;
    ~HeaderList() { curl_slist_free_all(list_); }
    void Add(const char* header) {
        // A failed append returns null and leaves the old list intact, so list_ is replaced only
        // on success; otherwise the earlier headers would leak.
        if (curl_slist* next = curl_slist_append(list_, header))
            list_ = next;
    }
    curl_slist* Get() const { return list_; }

private:
    curl_slist* list_ = nullptr;
};

// Parses "host", "host:port" or "[v6]:port"; only a plain authority is accepted, so no
// path, query, user information or blank can ride along in the server text.
bool SplitAuthority(const std::string& authority, std::string& host, int& port) {
    if (authority.empty())
        return false;
    for (unsigned char c : authority) {
        // This refuses even a single trailing slash, as in "host/"; the folder on the server is
        // passed to Connect separately.
        if (c <= 0x20 || c == 0x7F || c == '/' || c == '\\' || c == '?' || c == '#' || c == '@' || c == '%')
            return false;
    }
    size_t colon = std::string::npos;
    if (authority.front() == '[') {
        size_t close = authority.find(']');
        // A closing bracket at index 1 means "[]", an address without content.
        if (close == std::string::npos || close == 1)
            return false;
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':')
                return false;
            colon = close + 1;
        }
    } else {
        colon = authority.find(':');
        // A second colon outside brackets means a bare IPv6 address such as "::1", where host and
        // port cannot be told apart.
        if (colon != std::string::npos && authority.find(':', colon + 1) != std::string::npos)
            return false;
    }
    // Without a port colon is npos and substr takes the whole text. "[::1]:8443" gives the host
    // "[::1]", brackets kept as a URL needs them, and the port 8443.
    host = authority.substr(0, colon);
    if (host.empty())
        return false;
    if (colon != std::string::npos) {
        std::string digits = authority.substr(colon + 1);
        // Limiting the text to five digits first keeps atoi within range; "host:" with nothing
        // after the colon is refused as well.
        if (digits.empty() || digits.size() > 5 ||
            digits.find_first_not_of("0123456789") != std::string::npos)
            return false;
        int value = std::atoi(digits.c_str());
        if (value < 1 || value > 65535)
            return false;
        // port is written only when the text names one, so the caller's default of 80 or 443
        // stands otherwise.
        port = value;
    }
    return true;
}

struct GetContext {
    CURL* curl;
    int (*sink)(void*, const char*, size_t);
    void* context;
    bool failedSink = false;
};

size_t GetBody(char* data, size_t size, size_t count, void* user) {
    auto* get = static_cast<GetContext*>(user);
    size_t bytes = size * count;
    // The headers have been read by the time body data arrives, so the status is known here.
    // Asking for it on each block also keeps the body of an authentication challenge out of the
    // sink.
    long status = 0;
    curl_easy_getinfo(get->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299)
        return bytes;  // the body of a refusal is read and dropped
    if (!get->sink(get->context, data, bytes)) {
        // Makes Get report an incomplete body when the sink gave up, for example because a write
        // to the file failed.
        get->failedSink = true;
        return CURL_WRITEFUNC_ERROR;
    }
    return bytes;
}

// State of one upload. sent must agree with the file's read position: PutBody advances both and
// PutSeek sets both.
struct PutContext {
    FileHandle* file;
    int64_t size;
    int64_t sent = 0;
};

size_t PutBody(char* buffer, size_t size, size_t count, void* user) {
    auto* put = static_cast<PutContext*>(user);
    // size is what was announced as Content-Length, so a file that grew since then is sent only up
    // to that size. Returning 0 marks the end of the body.
    int64_t left = put->size - put->sent;
    if (left <= 0)
        return 0;
    // The smallest of libcurl's room, the block size and the rest: with full reads, 20,000 bytes
    // go out as 8,192, 8,192 and 3,616.
    size_t want = std::min({size * count, kUploadBlock, static_cast<size_t>(left)});
    size_t got = 0;
    // A file that shrank or cannot be read must not pass for a complete upload.
    if (!put->file->ReadSome(buffer, want, &got) || got == 0)
        return CURL_READFUNC_ABORT;
    put->sent += static_cast<int64_t>(got);
    return got;
}

// Rewinds the body when the request has to be sent again (an authentication challenge).
int PutSeek(void* user, curl_off_t offset, int origin) {
    auto* put = static_cast<PutContext*>(user);
    // CANTSEEK lets libcurl look for another way to repeat the body, whereas FAIL below ends the
    // transfer.
    if (origin != SEEK_SET || offset < 0 || offset > put->size)
        return CURL_SEEKFUNC_CANTSEEK;
    if (!put->file->Seek(offset, kSeekBegin))
        return CURL_SEEKFUNC_FAIL;
    put->sent = offset;
    return CURL_SEEKFUNC_OK;
}

// The path of base, folder, name and an optional file name with single slashes between
// them and a leading slash.
WideString JoinPath(const WideString& base, const WideString& folder, const WideString& name,
                    const char16_t* fileName) {
    // Base "/dav", folder "settings/", an empty name and file "a.txt" give "/dav/settings/a.txt".
    WideString path;
    if (base.GetAt(0) != u'/')
        path.AppendChar(u'/');
    path.Append(base);
    auto appendPart = [&path](const char16_t* part) {
        if (!part || !*part)
            return;
        // A separator is added only when the path lacks one, and one leading slash of the part is
        // dropped below, so "/dav" with "/x" and "/dav/" with "x" both give "/dav/x".
        if (path.IsEmpty() || path.GetAt(path.Length() - 1) != u'/')
            path.AppendChar(u'/');
        path.Append(*part == u'/' ? part + 1 : part);
    };
    appendPart(folder.Text());
    appendPart(name.Text());
    if (fileName) {
        path.EnsureTrailing(u'/');
        path.Append(*fileName == u'/' ? fileName + 1 : fileName);
    }
    return path;
}

// Cuts to the request limit and escapes as UTF-8; 0 when the escaping was lossy. A path that
// had to be cut counts as lossy too: it would name another resource.
int EscapePath(const WideString& path, std::string& escaped) {
    // The text is escaped in place, so the buffer needs room for the grown result and not just for
    // the path.
    auto buffer = std::make_unique<char16_t[]>(kEscapeCapacity);
    int length = std::min(path.Length(), WebDavClient::kMaxRequestPath);
    std::memcpy(buffer.get(), path.Text(), static_cast<size_t>(length) * sizeof(char16_t));
    buffer[length] = 0;
    int ok = EscapeUrlPath(buffer.get(), kEscapeCapacity, true);
    escaped.clear();
    // The cast keeps one byte per unit, which relies on the escaping having left only ASCII.
    for (const char16_t* p = buffer.get(); *p; ++p)
        escaped.push_back(static_cast<char>(*p));
    // A path of 780 units is cut to 779 and returns 0, whatever the escaping said.
    return length < path.Length() ? 0 : ok;
}

bool WriteToFile(void* context, const char* data, size_t size) {
    return static_cast<FileHandle*>(context)->Write(data, size) == 1;
}

}  // namespace

// --- WebDavConnection ---

WebDavConnection::~WebDavConnection() {
    Close();
}

int WebDavConnection::Open(const char16_t* server, const char16_t* userName, const char16_t* password) {
    // Must come first: with an old handle still in place, Reopen at the end would return at once
    // and keep it.
    Close();
    if (!server)
        return 0;
    // Text without a scheme is treated as plain http on port 80.
    secure_ = StartsWithNoCase(server, "https://") ? 1 : 0;
    const char16_t* rest = server;
    if (secure_)
        rest += 8;
    else if (StartsWithNoCase(server, "http://"))
        rest += 7;
    port_ = secure_ ? 443 : 80;
    // Too long a server text is refused, not shortened, because the cut text would name a
    // different host.
    if (!CopyText(host_, kTextCapacity, rest))
        return 0;
    std::string host;
    int port = port_;
    if (!SplitAuthority(Utf8Of(host_), host, port))
        return 0;
    port_ = port;
    // The host field holds the name alone; the port has its own.
    WideString hostText;
    hostText.AssignUtf8(host);
    CopyText(host_, kTextCapacity, hostText.Text());
    CopyText(userName_, kTextCapacity, userName ? userName : u"");
    CopyText(password_, kTextCapacity, password ? password : u"");
    utf8Paths_ = true;
    origin_ = std::string(secure_ ? "https://" : "http://") + host + ":" + std::to_string(port_);
    return Reopen();
}

int WebDavConnection::Reopen() {
    if (handle_)
        return 1;
    // origin_ stays empty until Open has accepted a server text, so there is nothing to reconnect
    // to before that.
    if (origin_.empty())
        return 0;
    InitCurlOnce();
    handle_ = curl_easy_init();
    return handle_ ? 1 : 0;
}

void WebDavConnection::Close() {
    if (handle_) {
        curl_easy_cleanup(static_cast<CURL*>(handle_));
        handle_ = nullptr;
    }
    // The whole arrays are cleared, which leaves empty strings. Host, port and origin_ remain, but
    // only Open fills in the credentials again.
    Wipe(userName_, sizeof userName_);
    Wipe(password_, sizeof password_);
}

int WebDavConnection::Mkcol(const std::string& escapedPath) {
    auto* curl = static_cast<CURL*>(handle_);
    if (!curl)
        return 400;
    std::string user = SecretUtf8(userName_), password = SecretUtf8(password_);
    PrepareRequest(curl, origin_ + escapedPath, user, password, false);
    Wipe(user);
    Wipe(password);
    // Replaces just the method word of libcurl's default GET, so the request carries no body.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "MKCOL");
    return StatusOf(curl, curl_easy_perform(curl));
}

int WebDavConnection::Get(const std::string& escapedPath, int (*sink)(void*, const char*, size_t),
                          void* context, bool* complete) {
    // Set before the first return, so that an early failure cannot leave a stale true with the
    // caller.
    if (complete)
        *complete = false;
    auto* curl = static_cast<CURL*>(handle_);
    if (!curl)
        return 400;
    std::string user = SecretUtf8(userName_), password = SecretUtf8(password_);
    // The last argument selects HTTP/1.0.
    PrepareRequest(curl, origin_ + escapedPath, user, password, true);
    Wipe(user);
    Wipe(password);
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, static_cast<long>(kDownloadBlock));
    GetContext get{curl, sink, context};
    if (sink) {
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, GetBody);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &get);
    }
    CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // Unlike StatusOf, this keeps a 200 even when the transfer broke afterwards. The status alone
    // therefore does not prove success, and callers have to check complete too.
    if (status < 100 || status > 999)
        return 400;
    if (complete)
        *complete = code == CURLE_OK && !get.failedSink;
    return static_cast<int>(status);
}

int WebDavConnection::Put(const std::string& escapedPath, const char16_t* localPath) {
    FileHandle file;
    // The file is opened and measured before the handle is touched, so an unreadable file causes
    // no request.
    if (!file.Open(localPath, kOpenRead))
        return 400;
    int64_t size = file.Size();
    if (size < 0)
        return 400;
    auto* curl = static_cast<CURL*>(handle_);
    if (!curl)
        return 400;
    std::string user = SecretUtf8(userName_), password = SecretUtf8(password_);
    PrepareRequest(curl, origin_ + escapedPath, user, password, false);
    Wipe(user);
    Wipe(password);
    PutContext put{&file, size};
    HeaderList headers;
    // A header name with nothing after the colon tells libcurl to leave that header out. Without
    // Expect it does not pause for a "100 Continue" before sending the body.
    headers.Add("Expect:");
    headers.Add("Content-Type:");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.Get());
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    // Becomes the Content-Length, so PutBody has to deliver exactly this many bytes or abort.
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, PutBody);
    curl_easy_setopt(curl, CURLOPT_READDATA, &put);
    curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, PutSeek);
    curl_easy_setopt(curl, CURLOPT_SEEKDATA, &put);
    return StatusOf(curl, curl_easy_perform(curl));
}

int WebDavConnection::PropPatch(const std::string& escapedPath, int64_t lastWriteTime) {
    auto* curl = static_cast<CURL*>(handle_);
    if (!curl)
        return 400;
    // Shifts the 1601 origin to 1970 and drops fractions of a second: 116444736015000000 leaves
    // 15,000,000 steps, which is 1 second, or 1970-01-01T00:00:01Z.
    time_t seconds = static_cast<time_t>((lastWriteTime - kUnixEpochSteps) / 10000000);
    tm utc{};
    if (!gmtime_r(&seconds, &utc))
        return 400;
    // gmtime_r counts years from 1900 and months from 0.
    unsigned year = static_cast<unsigned>(utc.tm_year + 1900), month = static_cast<unsigned>(utc.tm_mon + 1),
             day = static_cast<unsigned>(utc.tm_mday), hour = static_cast<unsigned>(utc.tm_hour),
             minute = static_cast<unsigned>(utc.tm_min), second = static_cast<unsigned>(utc.tm_sec);
    char body[1024];
    int length =
        std::snprintf(body, sizeof body,
                      "<D:propertyupdate xmlns:D=\"DAV:\">  <D:set>   <D:prop>    "
                      "<getlastmodified_ex>%04u-%02u-%02uT%02u:%02u:%02uZ</getlastmodified_ex>    "
                      "<getlastmodified>%04u-%02u-%02uT%02u:%02u:%02uZ</getlastmodified>   "
                      "</D:prop> </D:set></D:propertyupdate>",
                      year, month, day, hour, minute, second, year, month, day, hour, minute, second);
    // snprintf returns the length the full text would need, so a value of the buffer size or more
    // means the XML was cut.
    if (length < 0 || length >= static_cast<int>(sizeof body))
        return 400;
    char lengthHeader[64];
    std::snprintf(lengthHeader, sizeof lengthHeader, "Content-Length: %d", length);

    std::string user = SecretUtf8(userName_), password = SecretUtf8(password_);
    PrepareRequest(curl, origin_ + escapedPath, user, password, false);
    Wipe(user);
    Wipe(password);
    HeaderList headers;
    // Replaces the form content type that libcurl would otherwise send along with POSTFIELDS.
    headers.Add("Content-type: text/xml; charset=\"utf-8\"");
    headers.Add(lengthHeader);
    headers.Add("Expect:");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.Get());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PROPPATCH");
    // libcurl does not copy this body, so the array must stay alive until curl_easy_perform
    // returns. The option implies POST, and CUSTOMREQUEST changes the method word to PROPPATCH.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(length));
    return StatusOf(curl, curl_easy_perform(curl));
}

// --- WebDavClient ---

WebDavClient::~WebDavClient() {
    // The connection wipes its own copies of the credentials as it is destroyed; the client's
    // copies are wiped separately below.
    Disconnect();
    Wipe(userName_);
    Wipe(password_);
}

int WebDavClient::Connect(const char16_t* server, const char16_t* path, const char16_t* userName,
                          const char16_t* password) {
    Disconnect();
    basePath_.Assign(path);
    basePath_.RemoveTrailing(u'/');
    server_.Assign(server);
    // The old values are wiped before the new ones are assigned, because a plain assignment could
    // leave parts of them in memory.
    Wipe(userName_);
    Wipe(password_);
    userName_.Assign(userName);
    password_.Assign(password);
    connection_.reset(new (std::nothrow) WebDavConnection);
    if (!connection_)
        return 0;
    if (!connection_->Open(server_.Text(), userName_.Text(), password_.Text())) {
        connection_.reset();
        return 0;
    }
    return 1;
}

// server_ and the credentials stay, so a later request connects again through EnsureConnected.
void WebDavClient::Disconnect() {
    connection_.reset();
}

// Covers three states: a live handle is used as it is, a missing connection is built anew from the
// stored texts, and a connection that lost its handle only gets a new one.
bool WebDavClient::EnsureConnected() {
    if (connection_ && connection_->HasHandle())
        return true;
    if (server_.IsEmpty())
        return false;
    if (!connection_) {
        connection_.reset(new (std::nothrow) WebDavConnection);
        if (!connection_)
            return false;
        if (!connection_->Open(server_.Text(), userName_.Text(), password_.Text())) {
            connection_.reset();
            return false;
        }
        return true;
    }
    return connection_->Reopen() == 1;
}

std::unique_ptr<WebDavItem> WebDavClient::OpenFolder(const char16_t* folder, const char16_t* name) {
    std::unique_ptr<WebDavItem> item(new (std::nothrow) WebDavItem);
    if (!item)
        return nullptr;
    // A plain pointer that does not keep the client alive.
    item->client = this;
    item->folder.Assign(folder);
    item->folder.EnsureTrailing(u'/');
    item->name.Assign(name);
    return item;
}

int WebDavClient::RequestPath(const WebDavItem* item, const char16_t* fileName, std::string& escaped) const {
    if (!item) {
        escaped.clear();
        return 0;
    }
    return EscapePath(JoinPath(basePath_, item->folder, item->name, fileName), escaped);
}

int WebDavClient::DownloadItem(WebDavItem* item, const char16_t* localPath, int* downloadResult) {
    // Exits go through this helper, so downloadResult is filled in on each path when the caller
    // passed one.
    auto finish = [downloadResult](int result, int code) {
        if (downloadResult)
            *downloadResult = code;
        return result;
    };
    if (!item || !localPath || !*localPath)
        return finish(0, kWebDavDownloadFailed);

    // An existing local file is never overwritten by the download. Only a file that matches
    // a size the server is known to have counts as already downloaded: for a new item the
    // size is unknown, and calling an existing file complete would pass for a fetch that
    // never happened.
    FileInfo info;
    if (FileInformation(localPath, info)) {
        if (info.isFolder)
            return finish(0, kWebDavDownloadFailed);
        // With a known size of 500, a local file of 500 bytes counts as done without a request,
        // one of 800 is refused, and one of 300 is fetched again.
        if (item->size > 0 && info.size == item->size)
            return finish(1, kWebDavDownloadOk);
        if (item->size == 0 || info.size > item->size)
            return finish(0, kWebDavDownloadFailed);
        // Smaller than the known size: fetched again below, replacing it only when complete.
    }

    std::string path;
    if (!RequestPath(item, nullptr, path))
        return finish(0, kWebDavDownloadFailed);
    if (!CreateFolderPath(localPath, true))
        return finish(0, kWebDavDownloadFailed);
    if (!EnsureConnected())
        return finish(0, kWebDavDownloadFailed);

    // The body goes to a temporary file beside the target, renamed over it only when the
    // whole body of a 2xx answer arrived, so a refused or broken transfer leaves nothing.
    int status = 400;
    bool complete = false;
    // Tells a real answer from the case where the callback never ran, for instance because no
    // temporary file could be made.
    bool requested = false;
    int stored = ReplaceFileAtomically(localPath, [&](FileHandle& file) {
        requested = true;
        // Captures nothing, so it converts to the plain function pointer Get expects; the file
        // travels as the context instead.
        auto sink = [](void* context, const char* data, size_t size) {
            return WriteToFile(context, data, size) ? 1 : 0;
        };
        status = connection_->Get(path, sink, &file, &complete);
        // Returning 0 keeps the temporary file from replacing localPath. Both checks are needed
        // because Get may report 200 for a body that broke off.
        return (IsSuccess(status, 299) && complete) ? 1 : 0;
    });
    if (stored)
        return finish(1, kWebDavDownloadOk);
    if (requested && status == 404)
        return finish(0, kWebDavDownloadNotFound);
    return finish(0, kWebDavDownloadFailed);
}

int WebDavClient::MakeFolders(WebDavItem* item) {
    if (!item || !EnsureConnected())
        return 0;
    WideString full = JoinPath(basePath_, item->folder, item->name, nullptr);
    full.EnsureTrailing(u'/');
    auto makeOne = [this](const WideString& prefix) {
        std::string escaped;
        if (!EscapePath(prefix, escaped))
            return false;
        int status = connection_->Mkcol(escaped);
        return IsSuccess(status, 209) || status == 405;
    };
    // Starts at 1 to skip the leading slash. For "/dav/a/" it requests "/dav" and then "/dav/a",
    // parents first, since MKCOL cannot create a folder whose parent is missing.
    for (int i = 1; i < full.Length(); ++i) {
        if (full.GetAt(i) != u'/')
            continue;
        if (!makeOne(WideString(full.Text(), i)))
            return 0;
    }
    // The full path is requested once more with its trailing slash; a server that just created the
    // level normally answers 405, which counts as success.
    return makeOne(full) ? 1 : 0;
}

int WebDavClient::UploadItem(WebDavItem* item, const char16_t* localPath, const char16_t* remoteName) {
    if (!item || !localPath || !*localPath)
        return 0;
    const char16_t* fileName = FileNamePart(remoteName ? remoteName : localPath);
    if (!fileName || !*fileName)
        return 0;
    std::string path;
    // When this is false the loop leaves status at 400 and returns 0, so no request is made for a
    // cut or lossy path.
    bool pathOk = RequestPath(item, fileName, path) == 1;
    int retry = 0;
    for (;;) {
        int status = 400;
        if (pathOk && EnsureConnected())
            status = connection_->Put(path, localPath);
        if (IsSuccess(status, 209)) {
            FileInfo info;
            bool haveInfo = FileInformation(localPath, info) == 1;
            if (haveInfo) {
                // The time is a courtesy to other clients; a refusal leaves the upload done.
                if (!IsSuccess(connection_->PropPatch(path, info.lastWriteTime), 299))
                    connection_->PropPatch(path, info.lastWriteTime);
            }
            // A repeated upload under the same name updates the existing child instead of adding a
            // second one.
            WebDavItem* child = nullptr;
            for (auto& existing : item->children) {
                if (existing->name == WideString(fileName))
                    child = existing.get();
            }
            if (!child) {
                std::unique_ptr<WebDavItem> made(new (std::nothrow) WebDavItem);
                if (made) {
                    made->client = this;
                    // A named item stands for a folder of that name below its own.
                    made->folder.Assign(item->folder);
                    // An item with folder "settings/" and name "work" gives its child the folder
                    // "settings/work/", the place the PUT path pointed to.
                    if (!item->name.IsEmpty()) {
                        made->folder.Append(item->name.GetAt(0) == u'/' ? item->name.Text() + 1
                                                                        : item->name.Text());
                        made->folder.EnsureTrailing(u'/');
                    }
                    made->name.Assign(fileName);
                    child = made.get();
                    item->children.push_back(std::move(made));
                }
            }
            // The recorded size is what a later DownloadItem on this child compares a local file
            // with.
            if (child && haveInfo) {
                child->size = info.size;
                child->modificationTime = info.lastWriteTime;
            }
            return 1;
        }
        // 409 is how WebDAV reports a missing parent folder on PUT. retry is tested before
        // MakeFolders, so the folders are created once and a second refusal ends the upload.
        if ((status == 404 || status == 409) && retry == 0 && MakeFolders(item)) {
            ++retry;
            continue;
        }
        return 0;
    }
}

}  // namespace nimbo

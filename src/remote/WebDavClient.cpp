/*
 * Loads and saves single files on a WebDAV server over one reusable connection. Connect stores the
 * server, base path and credentials; the transfer methods then join and escape an item's path,
 * call EnsureConnected and send their requests through connection_. A download passes through a
 * temporary file, while an upload creates missing folders once and records the stored file as a
 * child of the item. An item's name is the file itself when downloading, but a folder when
 * uploading or making folders.
 */
#include "remote/WebDavClient.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "foundation/FileHandle.h"
#include "foundation/FileSystem.h"
#include "remote/SecretWipe.h"

namespace nimbo {
namespace {

// Room for the longest escaped path: 1,023 bytes, each possibly three units.
constexpr int kEscapeCapacity = 3 * 1024 + 1;

// The upper bound differs by request: MKCOL and PUT accept 200 to 209, GET and PROPPATCH 200 to
// 299.
bool IsSuccess(int status, int last) {
    return status >= 200 && status <= last;
}

// The path of base, folder, name and an optional file name with single slashes between
// them and a leading slash.
WideString JoinPath(const WideString& base, const WideString& folder, const WideString& name,
                    const char16_t* fileName) {
    WideString path;
    if (base.GetAt(0) != u'/')
        path.AppendChar(u'/');
    path.Append(base);
    // Drops one leading slash of the part and adds a separator only where none stands: "/dav",
    // "/a/" and "b.txt" give "/dav/a/b.txt". An empty part adds nothing, so it leaves no doubled
    // slash.
    auto appendPart = [&path](const char16_t* part) {
        if (!part || !*part)
            return;
        if (path.IsEmpty() || path.GetAt(path.Length() - 1) != u'/')
            path.AppendChar(u'/');
        path.Append(*part == u'/' ? part + 1 : part);
    };
    appendPart(folder.Text());
    appendPart(name.Text());
    // With a file name, everything joined so far is a folder, hence the slash is forced before the
    // name goes on.
    if (fileName) {
        path.EnsureTrailing(u'/');
        path.Append(*fileName == u'/' ? fileName + 1 : fileName);
    }
    return path;
}

// Cuts to the request limit and escapes as UTF-8; false when the escaping was lossy. A path
// that had to be cut counts as lossy too: it would name another resource.
bool EscapePath(const WideString& path, std::string& escaped) {
    auto buffer = std::make_unique<char16_t[]>(kEscapeCapacity);
    int length = std::min(path.Length(), WebDavClient::kMaxRequestPath);
    std::memcpy(buffer.get(), path.Text(), static_cast<size_t>(length) * sizeof(char16_t));
    buffer[length] = 0;
    int ok = EscapeUrlPath(buffer.get(), kEscapeCapacity, true);
    escaped.clear();
    for (const char16_t* p = buffer.get(); *p; ++p)
        escaped.push_back(static_cast<char>(*p));
    // The text is filled in even on failure, so callers must test the result before sending it.
    return length >= path.Length() && ok;
}

bool WriteToFile(void* context, const char* data, size_t size) {
    return static_cast<FileHandle*>(context)->Write(data, size) == 1;
}

}  // namespace

// --- WebDavClient ---

WebDavClient::~WebDavClient() {
    // Destroying the connection also wipes the copies of the credentials it holds; the two members
    // here are wiped separately.
    Disconnect();
    Wipe(userName_);
    Wipe(password_);
}

NetResult WebDavClient::Connect(const char16_t* server, const char16_t* path, const char16_t* userName,
                                const char16_t* password) {
    // The old connection has to go first: EnsureConnected returns early while a live handle
    // exists, and would keep talking to the previous server with the previous credentials.
    Disconnect();
    basePath_.Assign(path);
    basePath_.RemoveTrailing(u'/');
    server_.Assign(server);
    Wipe(userName_);
    Wipe(password_);
    userName_.Assign(userName);
    password_.Assign(password);
    if (!EnsureConnected())
        return NetResult::Failure(NetReason::BadRequest, "not a server this client can ask");
    return NetResult::Success();
}

void WebDavClient::Disconnect() {
    connection_.reset();
}

void WebDavClient::SetProxyCredentialsCallback(ProxyCredentialsCallback callback) {
    // Kept as a member as well, since EnsureConnected hands it to each connection it creates
    // later.
    proxyCredentials_ = std::move(callback);
    if (connection_)
        connection_->SetProxyCredentialsCallback(proxyCredentials_);
}

bool WebDavClient::EnsureConnected() {
    if (connection_ && connection_->HasHandle())
        return true;
    if (server_.IsEmpty())
        return false;
    if (!connection_) {
        connection_.reset(new (std::nothrow) WebDavConnection);
        if (!connection_)
            return false;
        // A connection that fails to open is dropped again, so the next call starts from the
        // stored server and credentials instead of reopening a half-configured object.
        if (!connection_->Open(server_.Text(), userName_.Text(), password_.Text())) {
            connection_.reset();
            return false;
        }
        connection_->SetProxyCredentialsCallback(proxyCredentials_);
        return true;
    }
    return connection_->Reopen();
}

NetResult WebDavClient::RequestFailure(const char* what) const {
    // Reads what the connection recorded for its latest request, so call this before sending
    // another one. Status 0 means no answer came; a status together with an error means the
    // transfer failed after the answer began; a status alone is a plain refusal, such as "GET:
    // status 403".
    const int status = connection_ ? connection_->LastStatus() : 0;
    const HttpError error = connection_ ? connection_->LastError() : HttpError::None;
    std::string text(what);
    if (status == 0)
        return NetResult::Failure(NetReason::Transport, text + ": no answer", 0, error);
    if (error != HttpError::None)
        return NetResult::Failure(NetReason::Incomplete, text + ": answer broke off", status, error);
    return NetResult::Failure(NetReason::HttpStatus, text + ": status " + std::to_string(status), status);
}

std::unique_ptr<WebDavItem> WebDavClient::OpenFolder(const char16_t* folder, const char16_t* name) {
    std::unique_ptr<WebDavItem> item(new (std::nothrow) WebDavItem);
    if (!item)
        return nullptr;
    item->client = this;
    item->folder.Assign(folder);
    // UploadItem relies on this trailing slash when it appends the item's name to build a child's
    // folder.
    item->folder.EnsureTrailing(u'/');
    item->name.Assign(name);
    return item;
}

bool WebDavClient::RequestPath(const WebDavItem* item, const char16_t* fileName, std::string& escaped) const {
    if (!item) {
        escaped.clear();
        return false;
    }
    return EscapePath(JoinPath(basePath_, item->folder, item->name, fileName), escaped);
}

NetResult WebDavClient::DownloadItem(WebDavItem* item, const char16_t* localPath) {
    if (!item || !localPath || !*localPath)
        return NetResult::Failure(NetReason::BadRequest, "no item or no local path");

    // An existing local file is never overwritten by the download. Only a file that matches
    // a size the server is known to have counts as already downloaded: for a new item the
    // size is unknown, and calling an existing file complete would pass for a fetch that
    // never happened.
    FileInfo info;
    if (FileInformation(localPath, info)) {
        if (info.isFolder)
            return NetResult::Failure(NetReason::LocalFile, "the local path is a folder");
        // With a known size of 500, a local file of 500 bytes succeeds without a request, one of
        // 800 is refused and one of 300 is fetched again. With size 0 any existing file is
        // refused, even an empty one.
        if (item->size > 0 && info.size == item->size)
            return NetResult::Success();
        if (item->size == 0 || info.size > item->size)
            return NetResult::Failure(NetReason::LocalFile, "another local file is in the way");
        // Smaller than the known size: fetched again below, replacing it only when complete.
    }

    std::string path;
    if (!RequestPath(item, nullptr, path))
        return NetResult::Failure(NetReason::BadRequest, "the remote path cannot be sent");
    if (!CreateFolderPath(localPath, true))
        return NetResult::Failure(NetReason::LocalFile, "cannot make the local folder");
    if (!EnsureConnected())
        return NetResult::Failure(NetReason::BadRequest, "no connection");

    // The body goes to a temporary file beside the target, renamed over it only when the
    // whole body of a 2xx answer arrived, so a refused or broken transfer leaves nothing.
    int status = 400;
    bool complete = false;
    // Tells a temporary file that could not be set up from a request that ran and failed; status
    // alone cannot, as it starts at 400.
    bool requested = false;
    int stored = ReplaceFileAtomically(localPath, [&](FileHandle& file) {
        requested = true;
        auto sink = [](void* context, const char* data, size_t size) {
            return WriteToFile(context, data, size) ? 1 : 0;
        };
        status = connection_->Get(path, sink, &file, &complete);
        // Both tests are needed: Get reports 200 even when the body broke off, and a 404 can
        // arrive complete.
        return (IsSuccess(status, 299) && complete) ? 1 : 0;
    });
    if (stored)
        return NetResult::Success(status);
    if (!requested)
        return NetResult::Failure(NetReason::LocalFile, "cannot write beside the local file");
    if (status == 404)
        return NetResult::Failure(NetReason::NotFound, "no such remote file", status);
    // The body arrived whole, so what failed was putting the file in place.
    if (IsSuccess(status, 299) && complete)
        return NetResult::Failure(NetReason::LocalFile, "cannot replace the local file", status);
    return RequestFailure("GET");
}

NetResult WebDavClient::MakeFolders(WebDavItem* item) {
    if (!item || !EnsureConnected())
        return NetResult::Failure(NetReason::BadRequest, "no item or no connection");
    WideString full = JoinPath(basePath_, item->folder, item->name, nullptr);
    full.EnsureTrailing(u'/');
    auto makeOne = [this](const WideString& prefix) {
        std::string escaped;
        if (!EscapePath(prefix, escaped))
            return NetResult::Failure(NetReason::BadRequest, "a folder path cannot be sent");
        int status = connection_->Mkcol(escaped);
        if (IsSuccess(status, 209) || status == 405)
            return NetResult::Success(status);
        return RequestFailure("MKCOL");
    };
    // Parents come first because MKCOL does not create missing ancestors. For "/dav/a/b/" the loop
    // sends "/dav", "/dav/a" and "/dav/a/b", and the last call sends the full path with its slash.
    // Starting at 1 skips the empty prefix before the leading slash. The first failure ends the
    // walk.
    for (int i = 1; i < full.Length(); ++i) {
        if (full.GetAt(i) != u'/')
            continue;
        NetResult made = makeOne(WideString(full.Text(), i));
        if (!made)
            return made;
    }
    return makeOne(full);
}

NetResult WebDavClient::UploadItem(WebDavItem* item, const char16_t* localPath, const char16_t* remoteName) {
    if (!item || !localPath || !*localPath)
        return NetResult::Failure(NetReason::BadRequest, "no item or no local path");
    const char16_t* fileName = FileNamePart(remoteName ? remoteName : localPath);
    if (!fileName || !*fileName)
        return NetResult::Failure(NetReason::BadRequest, "no file name");
    std::string path;
    bool pathOk = RequestPath(item, fileName, path);
    int retry = 0;
    for (;;) {
        int status = 400;
        // An unsendable path skips the connection attempt; status then stays 400 and the checks
        // below the success branch name the cause.
        bool connected = pathOk && EnsureConnected();
        if (connected)
            status = connection_->Put(path, localPath);
        if (IsSuccess(status, 209)) {
            FileInfo info;
            bool haveInfo = FileInformation(localPath, info) == 1;
            // Tried a second time if refused, and that result is ignored. These calls overwrite
            // the connection's last status, so the PUT's own is returned from the local variable.
            if (haveInfo) {
                // The time is a courtesy to other clients; a refusal leaves the upload done.
                if (!IsSuccess(connection_->PropPatch(path, info.lastWriteTime), 299))
                    connection_->PropPatch(path, info.lastWriteTime);
            }
            WebDavItem* child = nullptr;
            // An existing child of the same name is updated, so repeated uploads do not add
            // duplicates.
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
                    // An item with folder "/a/" and name "b" gives the child the folder "/a/b/",
                    // so RequestPath on the child yields the path just uploaded to.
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
            // The recorded size lets a later DownloadItem on this child recognise a complete local
            // copy. If memory ran out for the child, the upload still counts as done.
            if (child && haveInfo) {
                child->size = info.size;
                child->modificationTime = info.lastWriteTime;
            }
            return NetResult::Success(status);
        }
        if (!pathOk)
            return NetResult::Failure(NetReason::BadRequest, "the remote path cannot be sent");
        if (!connected)
            return NetResult::Failure(NetReason::BadRequest, "no connection");
        // Either status can mean that the parent folder is missing. The folders are made and the
        // PUT repeated once; a second 404 or 409 falls through to RequestFailure, which keeps the
        // loop finite.
        if ((status == 404 || status == 409) && retry == 0) {
            NetResult made = MakeFolders(item);
            if (!made)
                return made;
            ++retry;
            continue;
        }
        // Put returns before any request when the file cannot be opened or sized, leaving status 0
        // with no error. A network failure also has status 0 but sets an error, so it goes to
        // RequestFailure.
        if (connection_->LastStatus() == 0 && connection_->LastError() == HttpError::None)
            return NetResult::Failure(NetReason::LocalFile, "cannot read the local file");
        return RequestFailure("PUT");
    }
}

}  // namespace nimbo

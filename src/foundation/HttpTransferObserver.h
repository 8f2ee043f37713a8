#pragma once

#include <cstdint>

#include "foundation/NetResult.h"
#include "foundation/WideString.h"

namespace nimbo {

// Follows one Get or DownloadToFile. Every step that returns bool may stop the transfer by
// returning false; the defaults let it go on.
class HttpTransferObserver {
public:
    virtual ~HttpTransferObserver() = default;

    // Before the request: whether the operation keeps the cookies a redirect sets.
    virtual bool KeepsCookies(const WideString& /*url*/) { return true; }

    // DownloadToFile, once the answer's headers are known, in this order. The header steps
    // may change targetPath; resume set to true appends to the file there.
    virtual bool OnDisposition(const WideString& /*value*/, WideString& /*targetPath*/) { return true; }
    virtual bool OnContentType(const WideString& /*value*/, WideString& /*targetPath*/) { return true; }
    virtual bool OnResume(bool& /*resume*/) { return true; }
    virtual bool OnLength(int64_t /*length*/) { return true; }  // -1 when unknown
    virtual bool OnFinalUrl(const WideString& /*url*/) { return true; }
    // After each block that reached the file: the bytes written so far.
    virtual bool OnWritten(int64_t /*total*/) { return true; }
    // The whole body is in the file; false still turns the download into a failure.
    virtual bool OnDone() { return true; }
    // The download failed; clearing deleteFile keeps what it wrote.
    virtual void OnFailure(const NetResult& /*result*/, bool& /*deleteFile*/) {}
};

}  // namespace nimbo

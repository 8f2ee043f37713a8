#pragma once

#include <atomic>
#include <cstdint>

#include "foundation/ByteBuffer.h"
#include "foundation/FormPartQueue.h"
#include "foundation/WideString.h"

namespace nimbo {

// Service values of HttpRequest::service.
constexpr int ServiceHttp = 3;
constexpr int ServiceHttps = 1000;

// Where HttpRequest puts the body of the answer.
enum class HttpBodyTarget {
    Text,    // *output, as byte text (one unit per byte)
    File,    // the file whose path is *output, created or truncated first
    Buffer,  // *byteOutput, appended to
};

struct HttpRequest {
    WideString host;
    WideString path;
    WideString userAgent;
    HttpBodyTarget bodyTarget = HttpBodyTarget::Text;
    WideString* output = nullptr;  // the byte text body, or the target file's path
    ByteBuffer* byteOutput = nullptr;
    void* ownerWindow = nullptr;  // handed to the proxy-credentials callback
    const char16_t* userName = nullptr;
    const char16_t* password = nullptr;
    uint16_t port = 80;
    int service = ServiceHttp;
    const char16_t* verb = nullptr;  // none: GET
    const char16_t* headers = nullptr;
    int headersLength = -1;
    const void* body = nullptr;
    int bodyLength = 0;
    const FormPartQueue* formParts = nullptr;
    // Connect and receive time-out in ms. -1 (or any value up to 0) keeps the defaults: connect
    // within 60 s, and fail a transfer that receives nothing for 60 s.
    int timeout = -1;
    // Set from another thread to abort the transfer in progress.
    const std::atomic<bool>* stopFlag = nullptr;
};

}  // namespace nimbo

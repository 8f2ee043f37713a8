#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nimbo::test {

// The pages of a program started with WebKit's remote inspector on a loopback port
// (WEBKIT_INSPECTOR_HTTP_SERVER=127.0.0.1:PORT): a test evaluates scripts in them to find the
// elements it clicks and to see what a page shows. Waits pump the default main context.
class PageInspector {
public:
    explicit PageInspector(uint16_t port);
    ~PageInspector();
    PageInspector(const PageInspector&) = delete;
    PageInspector& operator=(const PageInspector&) = delete;

    // The environment entry that opens the inspector server in the program.
    std::string EnvironmentValue() const;

    // One entry per WebKit view the server lists now (its socket path).
    std::vector<std::string> Views();
    // The first view whose page makes probe (a script expression) true; empty when none does.
    std::string FindView(const std::string& probe);
    // The value of expression in the view's page as JSON text ("null" for nothing); nullopt
    // when the page did not answer in time.
    std::optional<std::string> Evaluate(const std::string& view, const std::string& expression);

private:
    struct Connection;
    Connection* Connect(const std::string& view);

    uint16_t port_;
    std::map<std::string, std::unique_ptr<Connection>> connections_;
    int nextId_ = 1;
};

}  // namespace nimbo::test

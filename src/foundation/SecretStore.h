#pragma once

#include <memory>

#include "foundation/WideString.h"

namespace nimbo {

// Secrets (account names, passwords, tokens) kept by the desktop's Secret Service on the
// session bus, each under the attribute "name" of the program's schema. Every call is
// synchronous and bounded by a time limit; errors are reported as 0 and never logged, and no
// secret ever leaves this class except through Lookup. Calls from several threads take turns.
class SecretStore {
public:
    static constexpr const char* kSchemaName = "org.quillfen.Nimbo.Secret";
    // Connecting, opening a session, and every call that never waits for the user.
    static constexpr int kDefaultAnswerTimeoutMs = 3000;
    // Long enough for the user to answer an unlock prompt of a locked keyring.
    static constexpr int kDefaultCallTimeoutMs = 25000;

    explicit SecretStore(int answerTimeoutMs = kDefaultAnswerTimeoutMs,
                         int callTimeoutMs = kDefaultCallTimeoutMs);
    ~SecretStore();
    SecretStore(const SecretStore&) = delete;
    SecretStore& operator=(const SecretStore&) = delete;

    // 1 when a Secret Service answers on the session bus. Asked once; the answer is kept until
    // Recheck or Forget (or until the bus connection closes).
    int Available();
    // Forgets the connection and the answer, then asks again.
    int Recheck();
    // Forgets the connection and the answer without asking; the next call asks again. Calls
    // may wait for the user again after a CancelCalls.
    void Forget();

    // Stores or replaces the secret in the default keyring. 1 on success. The service is not
    // asked to make a keyring nor to unlock one, both of which wait for the user: with no
    // default keyring, or a locked one, nothing is stored and the result is 0. A value this
    // store last read or wrote under that name is not written again (the service is not asked
    // at all).
    int Store(const char16_t* name, const char16_t* value);
    // 1 when a secret of that name was found; out gets it. 0 leaves out untouched. May wait
    // for the user to unlock the keyring (up to the call time limit).
    int Lookup(const char16_t* name, WideString& out);
    // 1 when the service answered and no secret of that name is left (also when there was none).
    int Remove(const char16_t* name);

    // From any thread: ends the call in progress at once, and from now on no call waits for the
    // user (a lookup fails instead). For the end of the program, when nobody is left to
    // answer a prompt.
    void CancelCalls();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace nimbo

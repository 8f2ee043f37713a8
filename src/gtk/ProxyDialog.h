#pragma once

#include <gtk/gtk.h>

#include "foundation/ProxyCredentialsCallback.h"
#include "foundation/WideString.h"

namespace nimbo {

class LocalizedStrings;

// The question for proxy credentials, as a modal dialog over owner (may be null) on the main
// thread. 1 with the typed user name and password when the user confirms, 0 when cancelled.
// userName comes in as the proposal.
int RunProxyCredentialsDialog(GtkWidget* owner, LocalizedStrings& strings, WideString& userName,
                              WideString& password);

// Makes that dialog the question of every HTTP client without one of its own, asked from any
// thread. Only one dialog is open at a time: a question asked while one is open gets its
// answer. After a cancel, the questions of the next five minutes are answered "no" without a
// dialog, so a check of many feeds behind a refusing proxy does not ask once per feed.
// strings must outlive the program's HTTP clients.
void InstallProxyCredentialsDialog(LocalizedStrings& strings);

// For a worker that asks while it holds a lock the main thread may be waiting for (the check
// cycle): a waiting Send could never be served. The question is put to the main loop and the
// callback answers "no" at once; what the user then confirms answers the proxy for the
// requests after it. One such question is open at a time, and the five quiet minutes after a
// cancel hold here too. Needs InstallProxyCredentialsDialog.
ProxyCredentialsCallback ProxyCredentialsQuestionLater();

// No more questions (the program is closing); a question already posted is dropped.
void EndProxyCredentialsQuestions();

}  // namespace nimbo

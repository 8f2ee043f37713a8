#pragma once

#include <gtk/gtk.h>

#include <vector>

#include "feeds/FeedDiscovery.h"

namespace nimbo {

class LocalizedStrings;

// The question which of a page's feeds to add: a modal dialog over owner (may be null) with
// one choice per feed (its title, else its address, with the address below), the first one
// chosen. The index of the chosen feed when the user confirms, -1 when cancelled. Main thread.
int RunFeedPickerDialog(GtkWidget* owner, LocalizedStrings& strings, const std::vector<FeedLink>& feeds);

// The dialog is built and shown, and answer(dialog) answers instead of the user with the
// response it returns (tests); none: the user answers.
using FeedPickerAnswer = int (*)(GtkDialog* dialog);
void SetFeedPickerAnswerForTests(FeedPickerAnswer answer);

}  // namespace nimbo

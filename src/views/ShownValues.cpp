/*
 * Replaces the texts and URLs of a feed and its posts in place with the results of PageHtmlValue
 * and PageUrlValue, and registers that routine through InstallShownValuesFormatter.
 */
#include "views/ShownValues.h"

#include "app/Feed.h"
#include "feeds/InspectFeed.h"
#include "views/PageValue.h"

namespace nimbo {

void ApplyShownForm(Feed& feed) {
    // The pages resolve against the same bases: a post's link, else the feed's site, else
    // the feed itself.
    const WideString feedBase = feed.link.IsEmpty() ? feed.url : feed.link;
    feed.title = PageHtmlValue(feed.title.Text(), feedBase.Text());
    feed.imageUrl = PageUrlValue(feed.imageUrl.Text(), feedBase.Text());
    feed.iconUrl = PageUrlValue(feed.iconUrl.Text(), feedBase.Text());
    SharedLock hold(feed.posts);
    for (Post* post = feed.posts.First(); post; post = TypedList<Post>::Next(post)) {
        const WideString base = post->link.IsEmpty() ? feedBase : post->link;
        post->title = PageHtmlValue(post->title.Text(), base.Text());
        post->text = PageHtmlValue(post->text.Text(), base.Text());
        post->dateText = PageHtmlValue(post->dateText.Text(), base.Text());
        post->enclosureUrl = PageUrlValue(post->enclosureUrl.Text(), base.Text());
        // The post's link resolves against feedBase, because base may be this very link.
        post->link = PageUrlValue(post->link.Text(), feedBase.Text());
    }
    hold.Release();
    // Only the feed's URL is left as a base here, since feedBase may be the link itself.
    feed.link = PageUrlValue(feed.link.Text(), feed.url.Text());
}

void InstallShownValues() {
    InstallShownValuesFormatter(ApplyShownForm);
}

}  // namespace nimbo

/*
 * Rewrites a feed in place: its own fields first, then a changed copy of each post gathered in a
 * side list, which finally replaces the posts.
 */
#include "views/ShownValues.h"

#include <memory>
#include <vector>

#include "model/Feed.h"
#include "views/DetailsPage.h"
#include "views/PageValue.h"

namespace nimbo {

void ApplyShownForm(Feed& feed) {
    // The pages resolve against the same bases: a post's link, else the feed's site, else
    // the feed itself.
    const WideString feedBase = feed.Link().IsEmpty() ? feed.Url() : feed.Link();
    feed.SetTitle(PageHtmlValue(feed.Title().Text(), feedBase.Text()));
    feed.SetImageUrl(PageUrlValue(feed.ImageUrl().Text(), feedBase.Text()));
    feed.SetIconUrl(PageUrlValue(feed.IconUrl().Text(), feedBase.Text()));
    std::vector<std::shared_ptr<const Post>> shown;
    {
        SharedLock hold(feed.posts);
        for (PostEntry* entry = feed.posts.First(); entry; entry = PostList::Next(entry)) {
            // Edits a copy, so the Post held by the list entry stays as it was.
            auto post = std::make_shared<Post>(*entry->post);
            const WideString base = post->link.IsEmpty() ? feedBase : post->link;
            post->title = PageHtmlValue(post->title.Text(), base.Text());
            // Must come before enclosureUrl is rewritten below, so that the helper is given the
            // address as the feed supplied it.
            post->text = PageHtmlValue(PostTextWithEnclosure(*post).Text(), base.Text());
            post->dateText = PageHtmlValue(post->dateText.Text(), base.Text());
            post->enclosureUrl = PageUrlValue(post->enclosureUrl.Text(), base.Text());
            // A post's link cannot be its own base, so it resolves against the feed's.
            post->link = PageUrlValue(post->link.Text(), feedBase.Text());
            shown.push_back(std::move(post));
        }
    }
    // The shared lock has ended with the block above, before the list is changed.
    feed.posts.Clear();
    for (auto& post : shown)
        feed.posts.Add(std::move(post));
    feed.SetLink(PageUrlValue(feed.Link().Text(), feed.Url().Text()));
}

}  // namespace nimbo
